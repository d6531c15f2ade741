package main

import (
	"encoding/binary"
	"net"
	"sync"
)

// Stages of a tunnel connection at which the "stall" switch stops it.
const (
	stallUpgrade = "upgrade" // right after the WebSocket upgrade: no SSH version goes out
	stallKexInit = "kexinit" // once the service's KEXINIT went out
	stallAuth    = "auth"    // once authentication succeeded: "config" gets no reply
	stallConfig  = "config"  // once the "config" reply went out: nothing more passes
	stallNow     = "now"     // every live connection, at once
)

var validStalls = map[string]bool{"": true, stallUpgrade: true, stallKexInit: true, stallAuth: true, stallConfig: true, stallNow: true}

// maxWatchedBytes bounds what stallConn keeps while it looks for the end of
// the first SSH packet; a version line and a KEXINIT are far smaller.
const maxWatchedBytes = 64 << 10

// stallConn sits between a tunnel connection's WebSocket and its SSH
// server. Once frozen, its reads and writes block, and bytes already read
// from the WebSocket are held back, until the stall is released (the
// switch is named again) or the connection is dropped. A stall closes
// nothing: the client sees a peer that has gone silent.
type stallConn struct {
	net.Conn
	stage   string          // where it freezes by itself ("" = only on "now")
	release <-chan struct{} // ends a stall of stage; may be closed already

	mu       sync.Mutex
	frozen   <-chan struct{} // non-nil while stalled; closed at the release
	watched  []byte          // the first bytes written, for stallKexInit
	watching bool
	// readsHeld stops reads for good (POST /flood): the peer's bytes stay in
	// the network while writes carry on.
	readsHeld bool
	gone      chan struct{} // closed when the connection is dropped or closed
	goneOnce  sync.Once
}

func newStallConn(c net.Conn, stage string, release <-chan struct{}) *stallConn {
	g := &stallConn{Conn: c, stage: stage, release: release, watching: stage == stallKexInit, gone: make(chan struct{})}
	g.reach(stallUpgrade)
	return g
}

// reach tells the connection it got to stage; it freezes if that is its stage.
func (g *stallConn) reach(stage string) {
	if stage != "" && stage == g.stage {
		g.freeze(g.release)
	}
}

// freeze stops reads and writes until release is closed. A release that is
// already closed (the switch was named again meanwhile) stops nothing.
func (g *stallConn) freeze(release <-chan struct{}) {
	g.mu.Lock()
	g.frozen = release
	g.mu.Unlock()
}

// unblock ends every wait for good; the connection is being dropped.
func (g *stallConn) unblock() { g.goneOnce.Do(func() { close(g.gone) }) }

// wait returns once the connection is not frozen, or an error once it is gone.
func (g *stallConn) wait() error {
	for {
		g.mu.Lock()
		rel := g.frozen
		g.mu.Unlock()
		if rel == nil {
			return nil
		}
		select {
		case <-rel:
			g.mu.Lock()
			if g.frozen == rel {
				g.frozen = nil
			}
			g.mu.Unlock()
		case <-g.gone:
			return net.ErrClosed
		}
	}
}

func (g *stallConn) Read(p []byte) (int, error) {
	if err := g.waitRead(); err != nil {
		return 0, err
	}
	n, err := g.Conn.Read(p)
	// A stall that began during the read holds its bytes back.
	if werr := g.waitRead(); werr != nil {
		return 0, werr
	}
	return n, err
}

// holdReads stops every later read until the connection is dropped or closed.
func (g *stallConn) holdReads() {
	g.mu.Lock()
	g.readsHeld = true
	g.mu.Unlock()
}

func (g *stallConn) waitRead() error {
	if err := g.wait(); err != nil {
		return err
	}
	g.mu.Lock()
	held := g.readsHeld
	g.mu.Unlock()
	if held {
		<-g.gone
		return net.ErrClosed
	}
	return nil
}

func (g *stallConn) Write(p []byte) (int, error) {
	if err := g.wait(); err != nil {
		return 0, err
	}
	n, err := g.Conn.Write(p)
	if n > 0 {
		g.watchFirstPacket(p[:n])
	}
	return n, err
}

// watchFirstPacket follows the service's first bytes, a version line then
// the KEXINIT packet (plain text, uint32 length first), and freezes the
// connection once that packet has been written in full.
func (g *stallConn) watchFirstPacket(p []byte) {
	g.mu.Lock()
	if !g.watching {
		g.mu.Unlock()
		return
	}
	g.watched = append(g.watched, p...)
	done := false
	for i, b := range g.watched {
		if b != '\n' {
			continue
		}
		rest := g.watched[i+1:]
		done = len(rest) >= 4 && uint64(len(rest)) >= 4+uint64(binary.BigEndian.Uint32(rest))
		break
	}
	if done || len(g.watched) > maxWatchedBytes {
		g.watching, g.watched = false, nil
	}
	g.mu.Unlock()
	if done {
		g.freeze(g.release)
	}
}

func (g *stallConn) Close() error {
	g.unblock()
	return g.Conn.Close()
}

// freezeLive stops every live tunnel connection until release is closed.
func (s *Service) freezeLive(release <-chan struct{}) {
	s.mu.Lock()
	defer s.mu.Unlock()
	for _, ss := range s.sessions {
		if ss.gate != nil {
			ss.gate.freeze(release)
		}
	}
}
