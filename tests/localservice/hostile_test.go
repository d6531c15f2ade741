package main

import (
	"bytes"
	"encoding/gob"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"io"
	"net/http"
	"reflect"
	"strings"
	"sync/atomic"
	"testing"
	"time"

	"golang.org/x/crypto/ssh"
)

// The hand-made definitions are byte for byte what gob's encoder writes:
// the record type of the fixture, and an unnamed struct long enough for
// multi-byte lengths and field counts.
func TestGobTypeDefinitionMatchesEncoder(t *testing.T) {
	want, _ := hex.DecodeString(firstRecordHex)
	mustEqualBytes(t, "udpPacket", gobTypeDefinition(65, "udpPacket", []gobField{{"Src", 6}, {"Payload", 5}}), want[:44])

	var fs []reflect.StructField
	var fields []gobField
	for i := 0; i < 300; i++ {
		fs = append(fs, reflect.StructField{Name: fmt.Sprintf("F%d", i), Type: reflect.TypeOf("")})
		fields = append(fields, gobField{fmt.Sprintf("F%d", i), 6})
	}
	var buf bytes.Buffer
	if err := gob.NewEncoder(&buf).EncodeValue(reflect.New(reflect.StructOf(fs)).Elem()); err != nil {
		t.Fatal(err)
	}
	wire := buf.Bytes()
	// The id is the process's next free one: read it from the message (fe LL LL, then -id).
	if wire[0] != 0xfe || wire[3] != 0xff {
		t.Fatalf("unexpected start % x", wire[:8])
	}
	id := int(wire[4])>>1 + 1 // -id in gob's signed form: odd, (id-1)<<1 | 1
	def := gobTypeDefinition(id, "", fields)
	if len(def) > len(wire) {
		t.Fatalf("definition of %d bytes, encoder wrote %d in all", len(def), len(wire))
	}
	mustEqualBytes(t, "300 string fields", def, wire[:len(def)])

	// Fields without names: three bytes each, all under the length prefix.
	def = typedefOf(2000)
	if def[0] != 0xfe || int(def[1])<<8|int(def[2]) != len(def)-3 || len(def) < 3*2000 {
		t.Errorf("2000 fields without names: % x... (%d bytes)", def[:8], len(def))
	}
}

func typedefOf(n int) []byte {
	fields := make([]gobField, n)
	for i := range fields {
		fields[i].ID = 6
	}
	return gobTypeDefinition(65, "udpPacket", fields)
}

// hostileClient is a tunnel connection whose "quillmoth" channels are
// accepted when their extra data is "ok" and refused with reason 4 "busy"
// otherwise; accepted channels come out on the returned Go channel.
func hostileClient(t *testing.T, s *Service) (*sshClient, <-chan ssh.Channel) {
	t.Helper()
	c := tunnelClient(t, s, "u1", "t1")
	accepted := make(chan ssh.Channel, 1024)
	go func() {
		for nc := range c.chans {
			if string(nc.ExtraData()) != "ok" {
				_ = nc.Reject(ssh.ResourceShortage, "busy")
				continue
			}
			ch, reqs, err := nc.Accept()
			if err != nil {
				continue
			}
			go ssh.DiscardRequests(reqs)
			accepted <- ch
		}
	}()
	return c, accepted
}

// postJSON may run outside the test's goroutine, so it reports, not fails.
func postJSON(s *Service, path string, body any, out any) error {
	b, _ := json.Marshal(body)
	c := &http.Client{Timeout: 60 * time.Second}
	resp, err := c.Post(strings.TrimSuffix(s.Info().ControlURL, "/")+path, "application/json", bytes.NewReader(b))
	if err != nil {
		return err
	}
	defer resp.Body.Close()
	answer, _ := io.ReadAll(resp.Body)
	if resp.StatusCode != 200 {
		return fmt.Errorf("POST %s: %d %s", path, resp.StatusCode, answer)
	}
	return json.Unmarshal(answer, out)
}

func controlJSON(t *testing.T, s *Service, path string, body any, out any) {
	t.Helper()
	if err := postJSON(s, path, body, out); err != nil {
		t.Fatal(err)
	}
}

func oneTunnel(c *Config) { c.Tunnels = []TunnelPair{{"u1", "t1"}} }

// Refusals are counted by reason and text, more of them than run at once;
// a filled channel gets exactly the window the client granted, then its end.
func TestOpenCountsAndFills(t *testing.T) {
	s := startService(t, oneTunnel)
	_, accepted := hostileClient(t, s)

	var res OpenResult
	controlJSON(t, s, "/open", map[string]any{"target": "no", "count": 3 * maxOpensInFlight}, &res)
	if res.Accepted != 0 || res.Errors != 0 || res.TimedOut ||
		!reflect.DeepEqual(res.Rejected, map[string]int{"4": 3 * maxOpensInFlight}) ||
		!reflect.DeepEqual(res.Messages, map[string]int{"busy": 3 * maxOpensInFlight}) {
		t.Fatalf("refused opens: %+v", res)
	}

	const window = 64 * 32 << 10 // what an x/crypto client grants a channel
	res = OpenResult{}
	controlJSON(t, s, "/open", map[string]any{"target": "ok", "count": 2, "fill": true, "fill_limit": 4 << 20}, &res)
	if res.Accepted != 2 || res.Filled != 2*window || res.FillErrors != 0 || len(res.Rejected) != 0 {
		t.Fatalf("filled opens: %+v", res)
	}
	for i := 0; i < 2; i++ {
		ch := <-accepted
		if n := len(readAllTimeout(t, ch)); n != window {
			t.Errorf("channel %d carried %d bytes, want %d", i, n, window)
		}
	}

	// fill_limit caps each channel; hold_ms keeps it open after the answer.
	res = OpenResult{}
	controlJSON(t, s, "/open", map[string]any{"target": "ok", "fill": true, "fill_limit": 1000, "hold_ms": 300}, &res)
	ch := <-accepted
	buf := make([]byte, 2000)
	if n, err := io.ReadAtLeast(ch, buf, 1000); n != 1000 || err != nil {
		t.Fatalf("held channel: %d bytes, %v", n, err)
	}
	start := time.Now()
	if rest := readAllTimeout(t, ch); len(rest) != 0 || time.Since(start) < 100*time.Millisecond {
		t.Errorf("held channel: %d more bytes, closed after %v", len(rest), time.Since(start))
	}
}

// The flood ends when the client closes the connection, or at its bound
// when the client is stuck behind its own unread answers; either way the
// service lets go of the connection.
func TestFlood(t *testing.T) {
	s := startService(t, oneTunnel)
	for _, clientCloses := range []bool{true, false} {
		t.Run(fmt.Sprintf("client closes %v", clientCloses), func(t *testing.T) {
			c := tunnelClient(t, s, "u1", "t1")
			var seen atomic.Int64
			go func() {
				for r := range c.reqs {
					if r.Type == floodRequest && seen.Add(1) == 100 && clientCloses {
						_ = c.conn.Close()
					}
					if r.WantReply {
						_ = r.Reply(false, nil)
					}
				}
			}()
			var res FloodResult
			controlJSON(t, s, "/flood", map[string]any{"requests": 1000000, "timeout_ms": 2000}, &res)
			if res.ClosedByClient != clientCloses || res.Sent < 100 {
				t.Errorf("flood: %+v", res)
			}
			if clientCloses && res.Seconds > 1.9 {
				t.Errorf("the close showed only after %.1f s", res.Seconds)
			}
			waitFor(t, "the connection to end", func() bool { return len(s.tunnelReport().Sessions) == 0 })
		})
	}
}

// Records name distinct sources; the typedef call tells a channel the client
// closed from one it left open.
func TestUDPSourcesAndTypedef(t *testing.T) {
	s := startService(t, oneTunnel)
	_, accepted := hostileClient(t, s)

	var src map[string]any
	srcErr := make(chan error, 1)
	go func() { srcErr <- postJSON(s, "/udp-sources", map[string]any{"target": "ok", "sources": 1000}, &src) }()
	ch := <-accepted
	dec := gob.NewDecoder(ch)
	seen := map[string]bool{}
	for {
		var p udpPacket
		if err := dec.Decode(&p); err != nil {
			if err != io.EOF {
				t.Fatal(err)
			}
			break
		}
		if !strings.HasPrefix(p.Src, "10.") || string(p.Payload) != "hostile" {
			t.Fatalf("record %+v", p)
		}
		seen[p.Src] = true
	}
	if err := <-srcErr; err != nil || src["accepted"] != true || src["sent"] != float64(1000) || len(seen) != 1000 {
		t.Errorf("%d distinct sources; answer %v (%v)", len(seen), src, err)
	}

	for _, closeIt := range []bool{true, false} {
		var res map[string]any
		done := make(chan error, 1)
		go func() {
			done <- postJSON(s, "/udp-typedef", map[string]any{"target": "ok", "fields": 1025, "timeout_ms": 500}, &res)
		}()
		ch := <-accepted
		want := typedefOf(1025)
		got := make([]byte, len(want))
		if _, err := io.ReadFull(ch, got); err != nil {
			t.Fatal(err)
		}
		mustEqualBytes(t, "definition", got, want)
		if closeIt {
			_ = ch.Close()
		}
		if err := <-done; err != nil {
			t.Fatal(err)
		}
		if res["accepted"] != true || res["closed_by_client"] != closeIt || res["connection_closed"] != false {
			t.Errorf("typedef, client closes %v: %v", closeIt, res)
		}
	}
}
