package main

import (
	"net"
	"sync"
	"sync/atomic"
	"time"
)

const chunkSize = 32 << 10

var chunkPool = sync.Pool{New: func() any { b := make([]byte, chunkSize); return &b }}

type chunk struct {
	buf *[]byte
	n   int
	at  time.Time // when it may be written to the destination
	eof bool
}

// pair is one relayed connection: the near end (accepted) and the far end (dialled).
type pair struct {
	relay     *relay
	near, far net.Conn
	farReady  chan struct{} // closed once far is dialled (or the dial failed)
	dialErr   error
	black     atomic.Bool
	blackOnce chan struct{}
	closeOnce sync.Once
	done      sync.WaitGroup
	finished  atomic.Int32 // directions whose EOF has been delivered
}

func newPair(r *relay, near net.Conn) *pair {
	return &pair{relay: r, near: near, farReady: make(chan struct{}), blackOnce: make(chan struct{})}
}

// blackhole stops every byte both ways without telling either end: reads stop (the
// sender's buffers fill as if nothing were acknowledged), queued bytes are dropped, and
// both sockets stay open until the relay exits.
func (p *pair) blackhole() {
	if p.black.Swap(true) {
		return
	}
	close(p.blackOnce)
	now := time.Now()
	p.near.SetDeadline(now)
	select {
	case <-p.farReady:
		if p.far != nil {
			p.far.SetDeadline(now)
		}
	default:
	}
}

func (p *pair) abort() {
	if p.black.Load() {
		return
	}
	p.closeOnce.Do(func() {
		p.near.Close()
		if p.far != nil {
			p.far.Close()
		}
		p.relay.forget(p)
	})
}

// direction carries one way of a pair: a reader that stamps each chunk with its delivery
// time, a writer that holds it until then, and a bound on the bytes held between them.
type direction struct {
	p        *pair
	l        *link
	limit    int64
	mu       sync.Mutex
	cond     *sync.Cond
	inflight int64
	q        chan chunk
	last     time.Time
	notYet   time.Time // nothing is delivered before this (the far end's connection set-up)
}

func newDirection(p *pair, l *link, limit int64) *direction {
	d := &direction{p: p, l: l, limit: limit, q: make(chan chunk, 1<<14)}
	d.cond = sync.NewCond(&d.mu)
	return d
}

func (d *direction) acquire(n int64) {
	d.mu.Lock()
	for d.inflight >= d.limit {
		d.cond.Wait()
	}
	d.inflight += n
	d.mu.Unlock()
}

func (d *direction) release(n int64) {
	d.mu.Lock()
	d.inflight -= n
	d.cond.Signal()
	d.mu.Unlock()
}

// push queues bytes that are already in hand (a proxy reply, bytes read past a request head).
func (d *direction) push(b []byte) {
	for len(b) > 0 {
		buf := chunkPool.Get().(*[]byte)
		n := copy(*buf, b)
		b = b[n:]
		d.acquire(int64(n))
		d.enqueue(chunk{buf: buf, n: n}, time.Now())
	}
}

func (d *direction) enqueue(c chunk, now time.Time) {
	c.at = d.l.schedule(c.n, now)
	if c.at.Before(d.notYet) {
		c.at = d.notYet
	}
	if c.at.Before(d.last) { // a shorter delay set at run time never reorders bytes
		c.at = d.last
	}
	d.last = c.at
	d.q <- c
}

func (d *direction) read(src net.Conn) {
	defer d.p.done.Done()
	for {
		buf := chunkPool.Get().(*[]byte)
		d.acquire(chunkSize)
		n, err := src.Read(*buf)
		if d.p.black.Load() {
			<-d.p.relay.quit
			return
		}
		d.release(int64(chunkSize - n))
		if n > 0 {
			d.enqueue(chunk{buf: buf, n: n}, time.Now())
		} else {
			chunkPool.Put(buf)
		}
		if err != nil {
			// An orderly end travels the path like data; a reset ends the pair at once.
			if isEOF(err) {
				d.enqueue(chunk{eof: true}, time.Now())
			} else {
				d.p.abort()
			}
			close(d.q)
			return
		}
	}
}

func (d *direction) write(dst func() net.Conn) {
	defer d.p.done.Done()
	for c := range d.q {
		if wait := time.Until(c.at); wait > 0 {
			select {
			case <-time.After(wait):
			case <-d.p.blackOnce:
			}
		}
		if d.p.black.Load() {
			<-d.p.relay.quit
			return
		}
		conn := dst()
		if c.eof {
			if tc, ok := conn.(*net.TCPConn); ok {
				tc.CloseWrite()
			}
			if d.p.finished.Add(1) == 2 {
				d.p.abort()
			}
			return
		}
		_, err := conn.Write((*c.buf)[:c.n])
		d.l.bytes.Add(int64(c.n))
		chunkPool.Put(c.buf)
		d.release(int64(c.n))
		if err != nil {
			if d.p.black.Load() {
				<-d.p.relay.quit
				return
			}
			d.p.abort()
			for range d.q {
			}
			return
		}
	}
}
