// path_relay stands in for a long network path between two loopback programs: it holds
// each byte a set time per direction, paces each direction to a set rate, bounds the
// bytes each connection holds, and on command turns the connections open at that
// moment into black holes.
//
//	path_relay -mode connect|forward [-target host:port] [-delay 50ms] [-rate 50000000]
//
// It prints one JSON line on stdout when it listens: {"listen":"127.0.0.1:P","control":"127.0.0.1:C"}.
// The control port takes one command per line and answers one line:
//
//	blackhole          -> ok N       (N connections now black holes; SIGUSR1 does the same)
//	delay 25ms         -> ok         (one-way delay, both directions, for bytes read from now on)
//	rate 1000000       -> ok         (bytes per second per direction; 0 unpaced)
//	stats              -> {"accepted":..,"open":..,"blackholed":..,"up_bytes":..,"down_bytes":..}
package main

import (
	"bufio"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"os/signal"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"syscall"
	"time"
)

type relay struct {
	mode      string
	target    string
	inflight  int64
	handshake bool
	up, down  link // up: accepted end -> dialled end
	mu        sync.Mutex
	pairs     map[*pair]struct{}
	accepted  atomic.Int64
	black     atomic.Int64
	quit      chan struct{}
}

func main() {
	mode := flag.String("mode", "forward", "connect (an HTTP CONNECT proxy) or forward (to -target)")
	target := flag.String("target", "", "host:port every connection is forwarded to (forward mode)")
	listen := flag.String("listen", "127.0.0.1:0", "address to listen on")
	controlAddr := flag.String("control", "127.0.0.1:0", "address of the control port")
	delay := flag.Duration("delay", 0, "one-way delay of each direction")
	rate := flag.Int64("rate", 0, "bytes per second of each direction (0: unpaced)")
	inflight := flag.Int64("inflight", 0, "bytes one connection holds per direction (default: rate x delay + 1 MiB)")
	handshake := flag.Bool("handshake", true, "charge TCP's connection set-up: the far end connects 1.5 round trips after the near end")
	flag.Parse()
	if *mode != "connect" && *mode != "forward" {
		fail("-mode must be connect or forward")
	}
	if *mode == "forward" && *target == "" {
		fail("forward mode needs -target host:port")
	}
	if *delay < 0 || *rate < 0 || *inflight < 0 {
		fail("-delay, -rate and -inflight cannot be negative")
	}
	r := &relay{mode: *mode, target: *target, inflight: *inflight, handshake: *handshake,
		pairs: map[*pair]struct{}{}, quit: make(chan struct{})}
	r.up.set(*rate, *delay)
	r.down.set(*rate, *delay)

	ln, err := net.Listen("tcp", *listen)
	if err != nil {
		fail(err.Error())
	}
	cl, err := net.Listen("tcp", *controlAddr)
	if err != nil {
		fail(err.Error())
	}
	usr1 := make(chan os.Signal, 4)
	signal.Notify(usr1, syscall.SIGUSR1)
	go func() {
		for range usr1 {
			r.blackholeAll()
		}
	}()
	go r.serveControl(cl)
	ready, _ := json.Marshal(map[string]string{"listen": ln.Addr().String(), "control": cl.Addr().String()})
	fmt.Println(string(ready))
	for {
		c, err := ln.Accept()
		if err != nil {
			if ne, ok := err.(net.Error); ok && ne.Timeout() {
				continue
			}
			fail(err.Error())
		}
		r.accepted.Add(1)
		go r.handle(c)
	}
}

func fail(msg string) {
	fmt.Fprintln(os.Stderr, "path_relay:", msg)
	os.Exit(2)
}

func isEOF(err error) bool { return errors.Is(err, io.EOF) }

func (r *relay) forget(p *pair) {
	r.mu.Lock()
	delete(r.pairs, p)
	r.mu.Unlock()
}

func (r *relay) blackholeAll() int {
	r.mu.Lock()
	defer r.mu.Unlock()
	n := 0
	for p := range r.pairs {
		if !p.black.Load() {
			p.blackhole()
			r.black.Add(1)
			n++
		}
	}
	return n
}

func (r *relay) handle(near net.Conn) {
	setNoDelay(near)
	start := time.Now()
	p := newPair(r, near)
	r.mu.Lock()
	r.pairs[p] = struct{}{}
	r.mu.Unlock()
	_, delay := r.up.settings()
	// The far end sees the connection when TCP's three-way handshake would have finished.
	farConnects := start
	if r.handshake {
		farConnects = start.Add(3 * delay)
	}
	up := newDirection(p, &r.up, r.up.inflightLimit(r.inflight))
	down := newDirection(p, &r.down, r.down.inflightLimit(r.inflight))
	up.notYet = farConnects

	target := r.target
	var early []byte // bytes the client sent after its CONNECT head
	if r.mode == "connect" {
		br := bufio.NewReaderSize(near, 4096)
		req, err := http.ReadRequest(br)
		if err != nil {
			near.Close()
			r.forget(p)
			return
		}
		if req.Method != http.MethodConnect {
			reply(near, "405 Method Not Allowed")
			r.forget(p)
			return
		}
		target = req.Host
		early, _ = br.Peek(br.Buffered())
		early = append([]byte(nil), early...)
		// The request crosses the path before the proxy acts on it.
		sleepUntil(laterOf(up.l.schedule(0, time.Now()), farConnects))
	} else {
		sleepUntil(farConnects)
	}
	if p.black.Load() {
		<-r.quit
		return
	}
	far, err := net.DialTimeout("tcp", target, 10*time.Second)
	if err != nil {
		if r.mode == "connect" {
			down.push([]byte("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"))
			time.Sleep(time.Until(down.last))
		}
		near.Close()
		r.forget(p)
		close(p.farReady)
		return
	}
	setNoDelay(far)
	p.far = far
	close(p.farReady)
	if p.black.Load() {
		far.SetDeadline(time.Now())
	}
	if r.mode == "connect" {
		down.push([]byte("HTTP/1.1 200 Connection established\r\n\r\n"))
		up.push(early)
	}
	p.done.Add(4)
	go up.read(near)
	go up.write(func() net.Conn { return far })
	go down.read(far)
	go down.write(func() net.Conn { return near })
}

func reply(c net.Conn, status string) {
	fmt.Fprintf(c, "HTTP/1.1 %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status)
	c.Close()
}

func setNoDelay(c net.Conn) {
	if tc, ok := c.(*net.TCPConn); ok {
		tc.SetNoDelay(true)
	}
}

func laterOf(a, b time.Time) time.Time {
	if a.After(b) {
		return a
	}
	return b
}

func sleepUntil(t time.Time) {
	if d := time.Until(t); d > 0 {
		time.Sleep(d)
	}
}

func (r *relay) serveControl(ln net.Listener) {
	for {
		c, err := ln.Accept()
		if err != nil {
			return
		}
		go func() {
			defer c.Close()
			sc := bufio.NewScanner(c)
			for sc.Scan() {
				fmt.Fprintln(c, r.command(strings.Fields(sc.Text())))
			}
		}()
	}
}

func (r *relay) command(words []string) string {
	if len(words) == 0 {
		return "error: empty command"
	}
	switch {
	case words[0] == "blackhole" && len(words) == 1:
		return fmt.Sprintf("ok %d", r.blackholeAll())
	case words[0] == "delay" && len(words) == 2:
		d, err := time.ParseDuration(words[1])
		if err != nil || d < 0 {
			return "error: delay wants a duration like 50ms"
		}
		rate, _ := r.up.settings()
		r.up.set(rate, d)
		r.down.set(rate, d)
		return "ok"
	case words[0] == "rate" && len(words) == 2:
		rate, err := strconv.ParseInt(words[1], 10, 64)
		if err != nil || rate < 0 {
			return "error: rate wants bytes per second"
		}
		_, d := r.up.settings()
		r.up.set(rate, d)
		r.down.set(rate, d)
		return "ok"
	case words[0] == "stats" && len(words) == 1:
		r.mu.Lock()
		open := len(r.pairs)
		r.mu.Unlock()
		b, _ := json.Marshal(map[string]int64{"accepted": r.accepted.Load(), "open": int64(open),
			"blackholed": r.black.Load(), "up_bytes": r.up.bytes.Load(), "down_bytes": r.down.bytes.Load()})
		return string(b)
	}
	return "error: unknown command (blackhole, delay D, rate N, stats)"
}
