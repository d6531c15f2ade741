package main

import (
	"crypto/rand"
	"io"
	"sync"
)

// randPool hands out bytes of the system's random source, fetched 4 KiB at a time.
// The SSH library asks for random padding for every packet it sends; read from the
// system source directly, that is a getrandom call per packet, which costs more than
// the rest of a small packet's sending. Each byte is handed out once.
type randPool struct {
	mu  sync.Mutex
	buf [4096]byte
	off int // bytes of buf already handed out
}

func newRandPool() *randPool { return &randPool{off: 4096} }

func (p *randPool) Read(b []byte) (int, error) {
	if len(b) >= len(p.buf) {
		return io.ReadFull(rand.Reader, b)
	}
	p.mu.Lock()
	defer p.mu.Unlock()
	n := 0
	for n < len(b) {
		if p.off == len(p.buf) {
			if _, err := io.ReadFull(rand.Reader, p.buf[:]); err != nil {
				return n, err
			}
			p.off = 0
		}
		c := copy(b[n:], p.buf[p.off:])
		p.off += c
		n += c
	}
	return n, nil
}
