package main

import (
	"bytes"
	"encoding/binary"
	"io"
	"net"
	"runtime"
	"strings"
	"sync"
	"testing"
	"time"

	"golang.org/x/crypto/ssh"
)

// quiet is how long a stalled connection must show no progress. Progress
// that is not stalled comes within milliseconds on loopback.
const quiet = 500 * time.Millisecond

// readRecorder keeps every byte the client read from the service.
type readRecorder struct {
	net.Conn
	mu  sync.Mutex
	got []byte
}

func (r *readRecorder) Read(p []byte) (int, error) {
	n, err := r.Conn.Read(p)
	r.mu.Lock()
	r.got = append(r.got, p[:n]...)
	r.mu.Unlock()
	return n, err
}

func (r *readRecorder) received() []byte {
	r.mu.Lock()
	defer r.mu.Unlock()
	return append([]byte(nil), r.got...)
}

// stallProbe runs a tunnel client that goes through handshake, "config"
// and "ping", and reports each step it completed.
type stallProbe struct {
	rec   *readRecorder
	steps chan string
}

func startProbe(t *testing.T, s *Service) *stallProbe {
	t.Helper()
	ws, _, err := dialWS(t, s, []string{wsSubprotocol})
	if err != nil {
		t.Fatal(err)
	}
	p := &stallProbe{rec: &readRecorder{Conn: newWSConn(ws)}, steps: make(chan string, 3)}
	t.Cleanup(func() { ws.Close() })
	go func() {
		defer close(p.steps)
		cfg := &ssh.ClientConfig{User: "u1", Auth: []ssh.AuthMethod{ssh.Password("t1")}, HostKeyCallback: hostKeyCallback(t, s)}
		conn, chans, reqs, err := ssh.NewClientConn(p.rec, "tunnel", cfg)
		if err != nil {
			return
		}
		defer conn.Close()
		go ssh.DiscardRequests(reqs)
		go func() {
			for nc := range chans {
				_ = nc.Reject(ssh.Prohibited, "probe")
			}
		}()
		p.steps <- "handshake"
		for _, req := range []string{"config", "ping"} {
			payload := []byte(nil)
			if req == "config" {
				payload = configPayload()
			}
			if ok, _, err := conn.SendRequest(req, true, payload); err != nil || !ok {
				return
			}
			p.steps <- req
		}
	}()
	return p
}

// expect waits for exactly these steps, then for a quiet spell without more.
func (p *stallProbe) expect(t *testing.T, want ...string) {
	t.Helper()
	var got []string
	for len(got) < len(want) {
		select {
		case step, ok := <-p.steps:
			if !ok {
				t.Fatalf("probe ended after %v, want %v", got, want)
			}
			got = append(got, step)
		case <-time.After(10 * time.Second):
			t.Fatalf("probe got to %v, want %v", got, want)
		}
	}
	select {
	case step, ok := <-p.steps:
		if ok {
			t.Fatalf("probe went on to %q after %v while stalled", step, got)
		}
	case <-time.After(quiet):
	}
}

// stalledGoroutines counts goroutines blocked in a stall.
func stalledGoroutines() int {
	buf := make([]byte, 1<<20)
	buf = buf[:runtime.Stack(buf, true)]
	return strings.Count(string(buf), "(*stallConn).wait(")
}

// firstPacketEnd is the length of a version line and one binary packet at
// the start of b, or 0 when b does not hold both.
func firstPacketEnd(b []byte) (int, byte) {
	i := bytes.IndexByte(b, '\n')
	if i < 0 || len(b) < i+6 {
		return 0, 0
	}
	return i + 1 + 4 + int(binary.BigEndian.Uint32(b[i+1:])), b[i+6]
}

// Each stage lets the connection get exactly that far; naming the switch
// again lets it finish.
func TestStallStages(t *testing.T) {
	s := startService(t, func(c *Config) { c.Tunnels = []TunnelPair{{"u1", "t1"}} })
	if a := control(t, s, "POST", "/fault", `{"stall":"handshake"}`); a.status != 400 {
		t.Fatalf("unknown stage: %d %s", a.status, a.body)
	}
	for _, tc := range []struct {
		stage string
		steps []string
	}{
		{stallUpgrade, nil},
		{stallKexInit, nil},
		{stallAuth, []string{"handshake"}},
		{stallConfig, []string{"handshake", "config"}},
	} {
		t.Run(tc.stage, func(t *testing.T) {
			setFaults(t, s, `{"stall":"`+tc.stage+`"}`)
			p := startProbe(t, s)
			p.expect(t, tc.steps...)
			got := p.rec.received()
			switch tc.stage {
			case stallUpgrade:
				if len(got) != 0 {
					t.Fatalf("the service sent %q", got)
				}
			case stallKexInit:
				if end, typ := firstPacketEnd(got); end != len(got) || typ != 20 {
					t.Fatalf("the service sent %d bytes, not a version line and a KEXINIT: %q", len(got), got)
				}
			}
			setFaults(t, s, `{"stall":""}`)
			p.expect(t, []string{"handshake", "config", "ping"}[len(tc.steps):]...)
		})
	}
	waitFor(t, "no goroutine left in a stall", func() bool { return stalledGoroutines() == 0 })
}

// "now" freezes a live connection mid-transfer, not the ones opened later.
func TestStallNow(t *testing.T) {
	s := startService(t, func(c *Config) { c.Tunnels = []TunnelPair{{"u1", "t1"}} })
	al := configureTunnel(t, s)
	c := tunnelClient(t, s, al.UserID, al.TunnelID)
	chans := c.acceptChannels(t)
	if ok, reply := sendConfig(t, c, configPayload(tcpRemote(al.Port))); !ok {
		t.Fatal(reply)
	}
	pub := dialPublic(t, al.Port)
	in := nextChannel(t, chans)
	buf := make([]byte, 6)
	if _, err := pub.Write([]byte("before")); err != nil {
		t.Fatal(err)
	}
	if _, err := io.ReadFull(in.ch, buf); err != nil {
		t.Fatal(err)
	}

	setFaults(t, s, `{"stall":"now"}`)
	if _, err := pub.Write([]byte("during")); err != nil {
		t.Fatal(err)
	}
	arrived := make(chan string, 1)
	go func() {
		if _, err := io.ReadFull(in.ch, buf); err == nil {
			arrived <- string(buf)
		}
		close(arrived)
	}()
	pinged := make(chan bool, 1)
	go func() {
		ok, _, _ := c.conn.SendRequest("ping", true, nil)
		pinged <- ok
	}()
	later := startProbe(t, s)
	later.expect(t, "handshake", "config", "ping")
	select {
	case got := <-arrived:
		t.Fatalf("%q passed a frozen connection", got)
	case <-pinged:
		t.Fatal("a frozen connection answered a ping")
	case <-time.After(quiet):
	}

	setFaults(t, s, `{"stall":""}`)
	select {
	case got := <-arrived:
		if got != "during" {
			t.Fatalf("after the release: %q", got)
		}
	case <-time.After(10 * time.Second):
		t.Fatal("data still held after the release")
	}
	select {
	case ok := <-pinged:
		if !ok {
			t.Fatal("ping refused after the release")
		}
	case <-time.After(10 * time.Second):
		t.Fatal("no ping answer after the release")
	}
}

// A stalled connection ends when it is dropped or the service stops, and
// leaves no goroutine behind.
func TestStalledConnectionsEnd(t *testing.T) {
	s := startService(t, func(c *Config) { c.Tunnels = []TunnelPair{{"u1", "t1"}} })
	ended := func(p *stallProbe) {
		t.Helper()
		select {
		case _, ok := <-p.steps:
			if ok {
				t.Fatal("probe went on")
			}
		case <-time.After(10 * time.Second):
			t.Fatal("the client did not see the connection end")
		}
	}
	setFaults(t, s, `{"stall":"upgrade"}`)
	p := startProbe(t, s)
	p.expect(t)
	if a := control(t, s, "POST", "/drop", `{"what":"websocket"}`); a.status != 200 {
		t.Fatalf("drop: %d %s", a.status, a.body)
	}
	ended(p)
	waitFor(t, "no goroutine left in a stall after the drop", func() bool { return stalledGoroutines() == 0 })

	// Connections stalled at a stage stay stopped when the switch becomes "now".
	setFaults(t, s, `{"stall":"auth"}`)
	probes := []*stallProbe{startProbe(t, s), startProbe(t, s)}
	for _, p := range probes {
		p.expect(t, "handshake")
	}
	setFaults(t, s, `{"stall":"now"}`)
	for _, p := range probes {
		p.expect(t)
	}
	start := time.Now()
	s.Close()
	if d := time.Since(start); d > 3*time.Second {
		t.Errorf("Close took %v", d)
	}
	for _, p := range probes {
		ended(p)
	}
	waitFor(t, "no goroutine left in a stall after Close", func() bool { return stalledGoroutines() == 0 })
}
