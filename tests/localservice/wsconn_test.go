package main

import (
	"bytes"
	"math/rand"
	"net/http"
	"net/http/httptest"
	"strconv"
	"strings"
	"testing"
	"time"

	"github.com/gorilla/websocket"
	"golang.org/x/crypto/ssh"
)

// With whole reads a message reaches the reader only once its last frame is
// in, all of it at once; streaming hands on the first frame by itself. Over
// the service, with the switch from its flag, SSH data passes both ways
// intact.
func TestWSReadWhole(t *testing.T) {
	msg := make([]byte, 12<<10)
	rand.New(rand.NewSource(2)).Read(msg)
	for _, whole := range []bool{false, true} {
		first := make(chan []byte, 1)
		srv := httptest.NewServer(http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
			ws, err := (&websocket.Upgrader{}).Upgrade(w, r, nil)
			if err != nil {
				return
			}
			c := newWSConn(ws)
			c.whole = whole
			defer c.Close()
			p := make([]byte, 64<<10)
			n, _ := c.Read(p)
			first <- append([]byte(nil), p[:n]...)
			// The rest of both messages, in small reads.
			var rest []byte
			for n+len(rest) < 2*len(msg) {
				k, err := c.Read(p[:100])
				if err != nil {
					break
				}
				rest = append(rest, p[:k]...)
			}
			first <- rest
		}))
		d := websocket.Dialer{WriteBufferSize: 4 << 10}
		ws, _, err := d.Dial("ws"+strings.TrimPrefix(srv.URL, "http"), nil)
		if err != nil {
			t.Fatal(err)
		}
		// One message in frames of at most 4 KiB; its end follows later.
		w, err := ws.NextWriter(websocket.BinaryMessage)
		if err != nil {
			t.Fatal(err)
		}
		_, _ = w.Write(msg[:8<<10])
		time.Sleep(50 * time.Millisecond)
		_, _ = w.Write(msg[8<<10:])
		if err := w.Close(); err != nil {
			t.Fatal(err)
		}
		// A second message must follow on from the first without a gap.
		if err := ws.WriteMessage(websocket.BinaryMessage, msg); err != nil {
			t.Fatal(err)
		}
		got := <-first
		if whole && !bytes.Equal(got, msg) {
			t.Errorf("whole: first read gave %d bytes, want the whole %d-byte message", len(got), len(msg))
		}
		if !whole && (len(got) == 0 || len(got) > 4<<10 || !bytes.Equal(got, msg[:len(got)])) {
			t.Errorf("streaming: first read gave %d bytes, want the first frame only", len(got))
		}
		if all := append(got, <-first...); !bytes.Equal(all, append(msg, msg...)) {
			t.Errorf("whole=%v: stream of %d bytes differs from the two messages sent", whole, len(all))
		}
		ws.Close()
		srv.Close()
	}

	cfg, err := parseFlags([]string{"-state", t.TempDir(), "-ws-read-whole"}, discard{})
	if err != nil || !cfg.WSReadWhole {
		t.Fatalf("-ws-read-whole: %v %+v", err, cfg)
	}
	s := startService(t, func(c *Config) { oneTunnel(c); c.WSReadWhole = cfg.WSReadWhole })
	if f := control(t, s, "GET", "/fault", "").json(t); f["ws-read-whole"] != true {
		t.Fatalf("fault switches %v", f)
	}
	c := tunnelClient(t, s, "u1", "t1")
	go ssh.DiscardRequests(c.reqs)
	big := make([]byte, 3<<20+17)
	rand.New(rand.NewSource(3)).Read(big)
	pattern := make([]byte, 1<<20+3)
	sourcePattern(pattern, 0)
	if got := openRaw(t, c, "echo", "", big); !bytes.Equal(got, big) {
		t.Errorf("echo over whole reads: %d bytes back of %d, or different", len(got), len(big))
	}
	if got := openRaw(t, c, "source", strconv.Itoa(len(pattern)), nil); !bytes.Equal(got, pattern) {
		t.Errorf("source over whole reads: %d bytes of %d, or different", len(got), len(pattern))
	}
}
