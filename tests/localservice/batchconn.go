package main

import (
	"bufio"
	"net"
	"sync"
	"sync/atomic"
)

// batchConn sits between a tunnel connection's TCP socket and its TLS layer, so the
// TLS layer's small reads and writes do not each cost a system call:
//   - reads take whatever the kernel holds (up to batchReadSize) at once, rather than
//     one TLS record at a time;
//   - writes made while the connection is held (one WebSocket message, which TLS cuts
//     into several records) go out together when it is released.
//
// A hold only ever spans writes that do not wait on the peer, so nothing held can be
// what the peer waits for before it reads.
type batchConn struct {
	net.Conn
	r *bufio.Reader
	// direct: reads go to the socket as asked once the buffer is drained (see makePlain).
	direct atomic.Bool

	mu    sync.Mutex
	holds int
	out   []byte
}

const (
	batchReadSize = 256 << 10
	// Held output beyond this goes out at once.
	batchMaxHeld = 1 << 20
)

func newBatchConn(c net.Conn) *batchConn {
	return &batchConn{Conn: c, r: bufio.NewReaderSize(c, batchReadSize)}
}

func (c *batchConn) Read(p []byte) (int, error) {
	if c.direct.Load() && c.r.Buffered() == 0 {
		return c.Conn.Read(p)
	}
	return c.r.Read(p)
}

func (c *batchConn) Write(p []byte) (int, error) {
	c.mu.Lock()
	defer c.mu.Unlock()
	if c.holds > 0 && len(c.out)+len(p) <= batchMaxHeld {
		c.out = append(c.out, p...)
		return len(p), nil
	}
	if err := c.flushLocked(); err != nil {
		return 0, err
	}
	return c.Conn.Write(p)
}

// hold starts keeping writes back; release sends what was kept once the last
// hold ends.
func (c *batchConn) hold() {
	c.mu.Lock()
	c.holds++
	c.mu.Unlock()
}

func (c *batchConn) release() error {
	c.mu.Lock()
	defer c.mu.Unlock()
	c.holds--
	if c.holds > 0 {
		return nil
	}
	return c.flushLocked()
}

func (c *batchConn) flushLocked() error {
	if len(c.out) == 0 {
		return nil
	}
	_, err := c.Conn.Write(c.out)
	if cap(c.out) > batchMaxHeld {
		c.out = nil
	} else {
		c.out = c.out[:0]
	}
	return err
}

// batchListener wraps each accepted connection in a batchConn.
type batchListener struct{ net.Listener }

func (l batchListener) Accept() (net.Conn, error) {
	c, err := l.Listener.Accept()
	if err != nil {
		return nil, err
	}
	return newBatchConn(c), nil
}
