package main

import (
	"bytes"
	"io"
	"math/rand"
	"net"
	"net/http"
	"net/http/httptest"
	"strings"
	"sync"
	"testing"

	"github.com/gorilla/websocket"
)

// writeCounter counts the writes that reach the socket.
type writeCounter struct {
	net.Conn
	mu     sync.Mutex
	writes int
}

func (c *writeCounter) Write(p []byte) (int, error) {
	c.mu.Lock()
	c.writes++
	c.mu.Unlock()
	return c.Conn.Write(p)
}

// A tuned connection sends a large message in one write to the socket; the plain
// mode lets each of the library's writes through as it comes (gorilla writes a
// large message's header and payload apart), unless told to gather them, and
// reads come straight from the socket once the buffered handshake bytes are used up.
func TestPlainModeWritesAsTheLibraryDoes(t *testing.T) {
	msg := make([]byte, 64<<10)
	rand.New(rand.NewSource(5)).Read(msg)
	for _, mode := range []struct{ plain, oneWrite bool }{{false, false}, {true, false}, {true, true}} {
		plain := mode.plain
		counted := make(chan *writeCounter, 1)
		srv := httptest.NewUnstartedServer(http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
			ws, err := (&websocket.Upgrader{}).Upgrade(w, r, nil)
			if err != nil {
				return
			}
			c := newWSConn(ws)
			c.batch = ws.UnderlyingConn().(*batchConn)
			counter := c.batch.Conn.(*writeCounter)
			if plain {
				makePlain(c, mode.oneWrite)
			}
			defer c.Close()
			counter.mu.Lock()
			counter.writes = 0
			counter.mu.Unlock()
			_, _ = c.Write(msg)
			counted <- counter
			buf := make([]byte, len(msg))
			_, _ = io.ReadFull(c, buf)
			_, _ = c.Write(buf)
		}))
		srv.Listener = countingBatchListener{srv.Listener}
		srv.Start()
		ws, _, err := websocket.DefaultDialer.Dial("ws"+strings.TrimPrefix(srv.URL, "http"), nil)
		if err != nil {
			t.Fatal(err)
		}
		_, got, err := ws.ReadMessage()
		if err != nil || !bytes.Equal(got, msg) {
			t.Fatalf("%+v: message of %d bytes back, %v", mode, len(got), err)
		}
		counter := <-counted
		counter.mu.Lock()
		writes := counter.writes
		counter.mu.Unlock()
		if oneMessageOneWrite := !plain || mode.oneWrite; oneMessageOneWrite && writes != 1 || !oneMessageOneWrite && writes < 2 {
			t.Errorf("%+v: a %d-byte message took %d writes to the socket", mode, len(msg), writes)
		}
		// The reverse way, in two messages, and the echo.
		_ = ws.WriteMessage(websocket.BinaryMessage, msg[:1000])
		_ = ws.WriteMessage(websocket.BinaryMessage, msg[1000:])
		if _, got, err = ws.ReadMessage(); err != nil || !bytes.Equal(got, msg) {
			t.Errorf("%+v: echo of %d bytes, %v", mode, len(got), err)
		}
		ws.Close()
		srv.Close()
	}
}

type countingBatchListener struct{ net.Listener }

func (l countingBatchListener) Accept() (net.Conn, error) {
	c, err := l.Listener.Accept()
	if err != nil {
		return nil, err
	}
	return newBatchConn(&writeCounter{Conn: c}), nil
}

// In both plain modes, a tunnel carries public connections both ways intact.
func TestPlainModeTunnel(t *testing.T) {
	for _, flag := range []string{"-ws-plain", "-ws-plain-one-write"} {
		t.Run(flag, func(t *testing.T) {
			cfg, err := parseFlags([]string{"-state", t.TempDir(), flag}, discard{})
			if err != nil {
				t.Fatalf("%s: %v", flag, err)
			}
			s := startService(t, func(c *Config) { c.WSPlain, c.WSPlainOneWrite = cfg.WSPlain, cfg.WSPlainOneWrite })
			f := control(t, s, "GET", "/fault", "").json(t)
			if f["ws-plain"] != (flag == "-ws-plain") || f["ws-plain-one-write"] != (flag == "-ws-plain-one-write") {
				t.Fatalf("fault switches %v", f)
			}
			al := configureTunnel(t, s)
			c := tunnelClient(t, s, al.UserID, al.TunnelID)
			chans := c.acceptChannels(t)
			if ok, reply := sendConfig(t, c, configPayload(tcpRemote(al.Port))); !ok {
				t.Fatalf("config refused: %s", reply)
			}
			up := make([]byte, 3<<20+5)
			rand.New(rand.NewSource(6)).Read(up)
			down := make([]byte, 2<<20+9)
			rand.New(rand.NewSource(7)).Read(down)

			pub := dialPublic(t, al.Port)
			in := nextChannel(t, chans)
			go func() {
				_, _ = pub.Write(up)
				_ = pub.CloseWrite()
			}()
			go func() {
				_, _ = in.ch.Write(down)
				_ = in.ch.CloseWrite()
			}()
			mustEqualBytes(t, "public -> channel", readAllTimeout(t, in.ch), up)
			mustEqualBytes(t, "channel -> public", readAllTimeout(t, pub), down)
		})
	}
}
