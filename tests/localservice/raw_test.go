package main

import (
	"crypto/sha256"
	"encoding/hex"
	"encoding/json"
	"math/rand"
	"os"
	"os/exec"
	"path/filepath"
	"strconv"
	"strings"
	"syscall"
	"testing"
	"time"

	"golang.org/x/crypto/ssh"
)

// openRaw opens a channel on the raw SSH port and writes input, then EOF.
func openRaw(t *testing.T, c *sshClient, typ, extra string, input []byte) []byte {
	t.Helper()
	ch, reqs, err := c.conn.OpenChannel(typ, []byte(extra))
	if err != nil {
		t.Fatalf("%s: %v", typ, err)
	}
	go ssh.DiscardRequests(reqs)
	go func() {
		_, _ = ch.Write(input)
		_ = ch.CloseWrite()
	}()
	return readAllTimeout(t, ch)
}

func TestRawChannels(t *testing.T) {
	s := startService(t, nil)
	c := rawClient(t, s)
	go ssh.DiscardRequests(c.reqs)
	big := make([]byte, 3<<20+17)
	rand.New(rand.NewSource(1)).Read(big)
	sum := sha256.Sum256(big)
	pattern := make([]byte, 100003)
	sourcePattern(pattern, 0)

	for _, tc := range []struct {
		typ, extra string
		input      []byte
		want       []byte
	}{
		{"echo", "", []byte("hello"), []byte("hello")},
		{"echo", "", big, big},
		{"extra-echo", "prefix:", []byte("hello"), []byte("prefix:hello")},
		{"sink", "", big, []byte(hex.EncodeToString(sum[:]))},
		{"sink", "", nil, []byte("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")},
		{"source", "100003", nil, pattern},
		{"source", "0", nil, []byte{}},
	} {
		got := openRaw(t, c, tc.typ, tc.extra, tc.input)
		if string(got) != string(tc.want) {
			t.Errorf("%s %q: got %d bytes, want %d", tc.typ, tc.extra, len(got), len(tc.want))
		}
	}

	for _, tc := range []struct {
		typ, extra string
		reason     ssh.RejectionReason
	}{
		{"source", "ten", ssh.ConnectionFailed},
		{"session", "", ssh.UnknownChannelType},
		{"direct-tcpip", "", ssh.UnknownChannelType},
	} {
		_, _, err := c.conn.OpenChannel(tc.typ, []byte(tc.extra))
		if oce, ok := err.(*ssh.OpenChannelError); !ok || oce.Reason != tc.reason {
			t.Errorf("%s %q: %v", tc.typ, tc.extra, err)
		}
	}

	setFaults(t, s, `{"reject-channels":"closed for tests"}`)
	_, _, err := c.conn.OpenChannel("echo", nil)
	if oce, ok := err.(*ssh.OpenChannelError); !ok || oce.Reason != ssh.Prohibited || oce.Message != "closed for tests" {
		t.Errorf("reject-channels: %v", err)
	}
}

// Data stays intact across many key re-exchanges.
func TestRawTransferWithRekeys(t *testing.T) {
	s := startService(t, func(c *Config) { c.RekeyBytes = 64 << 10 })
	c := rawClient(t, s)
	go ssh.DiscardRequests(c.reqs)
	got := openRaw(t, c, "source", strconv.Itoa(2<<20), nil)
	want := make([]byte, 2<<20)
	sourcePattern(want, 0)
	if string(got) != string(want) {
		t.Fatalf("source over rekeys: %d bytes, mismatch", len(got))
	}
}

func TestRawGlobalRequests(t *testing.T) {
	s := startService(t, nil)
	c := rawClient(t, s)
	pingAnswer := make(chan string, 1)
	pingAnswer <- "client-pong"
	go func() {
		for r := range c.reqs {
			if r.Type == "ping" {
				ans := <-pingAnswer
				_ = r.Reply(true, []byte(ans))
				pingAnswer <- ans
				continue
			}
			_ = r.Reply(false, nil)
		}
	}()
	for _, tc := range []struct {
		name, fault string
		req         string
		ok          bool
		reply       string
	}{
		{"ping", `{}`, "ping", true, "pong"},
		{"strange ping answer", `{"ping-reply":"bogus"}`, "ping", true, "bogus"},
		{"refuse-me", `{"ping-reply":""}`, "refuse-me", false, "refused: raw text"},
		{"ping-me", `{}`, "ping-me", true, "client-pong"},
		{"unknown", `{}`, "no-such-request", false, ""},
	} {
		setFaults(t, s, tc.fault)
		ok, reply, err := c.conn.SendRequest(tc.req, true, nil)
		if err != nil || ok != tc.ok || string(reply) != tc.reply {
			t.Errorf("%s: ok=%v reply=%q err=%v", tc.name, ok, reply, err)
		}
	}

	// The service's own pings are recorded with the client's answer.
	setFaults(t, s, `{"server-ping-ms":20}`)
	waitFor(t, "two server pings", func() bool { return len(records(t, s).PingReplies) >= 3 })
	setFaults(t, s, `{"server-ping-ms":0}`)
	for _, p := range records(t, s).PingReplies {
		if !p.OK || p.Payload != "client-pong" {
			t.Errorf("ping record %+v", p)
		}
	}
}

func TestOpenBack(t *testing.T) {
	s := startService(t, nil)
	c := rawClient(t, s)
	go ssh.DiscardRequests(c.reqs)
	opened := make(chan ssh.Channel, 1)
	go func() {
		for nc := range c.chans {
			if nc.ChannelType() != "back" {
				_ = nc.Reject(ssh.ResourceShortage, "busy")
				continue
			}
			if string(nc.ExtraData()) != "some\x00extra" {
				_ = nc.Reject(ssh.ConnectionFailed, "bad extra "+strconv.Quote(string(nc.ExtraData())))
				continue
			}
			ch, reqs, err := nc.Accept()
			if err == nil {
				go ssh.DiscardRequests(reqs)
				opened <- ch
			}
		}
	}()
	ok, reply, err := c.conn.SendRequest("open-back", true, []byte("back\x00some\x00extra"))
	if err != nil || !ok {
		t.Fatalf("open-back: %v %q %v", ok, reply, err)
	}
	ch := <-opened
	go func() {
		_, _ = ch.Write([]byte("echo me"))
		_ = ch.CloseWrite()
	}()
	mustEqualBytes(t, "echo on opened channel", readAllTimeout(t, ch), []byte("echo me"))

	ok, reply, err = c.conn.SendRequest("open-back", true, []byte("other\x00"))
	if err != nil || ok || string(reply) != "rejected 4: busy" {
		t.Errorf("rejected open-back: %v %q %v", ok, reply, err)
	}
	var got []ChannelRecord
	for _, r := range records(t, s).Channels {
		if r.Direction == "to-client" {
			got = append(got, r)
		}
	}
	if len(got) != 2 || !got[0].Accepted || got[0].Extra != "some\x00extra" || got[1].Accepted || got[1].Reason != 4 || got[1].Message != "busy" {
		t.Errorf("channel records %+v", got)
	}
}

// The binary writes service.json once its listeners are up and exits
// cleanly on SIGTERM, removing it.
func TestBinaryLifecycle(t *testing.T) {
	if os.Getenv("LOCALSERVICE_RUN_MAIN") == "1" {
		t.Skip("child process")
	}
	dir := filepath.Join(t.TempDir(), "state")
	cmd := exec.Command(os.Args[0], "-test.run=^$", "-state", dir, "-user", "bob:pw:bob@example.com", "-tunnel", "u:t", "-host-key", "ecdsa")
	cmd.Env = append(os.Environ(), "LOCALSERVICE_RUN_MAIN=1")
	cmd.Stderr = testWriter{t}
	if err := cmd.Start(); err != nil {
		t.Fatal(err)
	}
	exited := make(chan error, 1)
	go func() { exited <- cmd.Wait() }()
	defer func() {
		if cmd.ProcessState == nil {
			_ = cmd.Process.Kill()
			<-exited
		}
	}()
	jsonPath := filepath.Join(dir, "service.json")
	waitFor(t, "service.json", func() bool { _, err := os.Stat(jsonPath); return err == nil })
	var info Info
	if b, err := os.ReadFile(jsonPath); err != nil || json.Unmarshal(b, &info) != nil {
		t.Fatalf("service.json: %q %v", b, err)
	}
	if info.PID != cmd.Process.Pid || info.GatewayURL != info.CloudURL+"gw/" || !strings.HasPrefix(info.TunnelURL, "https://127.0.0.1:") ||
		info.CAFile != filepath.Join(dir, "ca.pem") || info.Domain != "quillmoth.test" || info.SignupURL+"/" != info.CloudURL {
		t.Errorf("service.json %+v", info)
	}
	b, _ := os.ReadFile(filepath.Join(dir, "hostkey.pub"))
	if key, _, _, _, err := ssh.ParseAuthorizedKey(b); err != nil || key.Type() != "ecdsa-sha2-nistp256" {
		t.Errorf("hostkey.pub: %q %v", b, err)
	}
	if err := cmd.Process.Signal(syscall.SIGTERM); err != nil {
		t.Fatal(err)
	}
	select {
	case err := <-exited:
		if err != nil {
			t.Fatalf("exit after SIGTERM: %v", err)
		}
	case <-time.After(10 * time.Second):
		t.Fatal("no exit after SIGTERM")
	}
	if _, err := os.Stat(jsonPath); !os.IsNotExist(err) {
		t.Errorf("service.json left behind: %v", err)
	}
}
