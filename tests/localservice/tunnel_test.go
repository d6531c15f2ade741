package main

import (
	"bytes"
	"encoding/gob"
	"encoding/json"
	"io"
	"net"
	"strconv"
	"strings"
	"testing"
	"time"

	"golang.org/x/crypto/ssh"
)

// incoming is a channel the service opened towards the test client.
type incoming struct {
	extra string
	ch    ssh.Channel
}

// acceptChannels accepts every "quillmoth" channel and hands it to the test.
func (c *sshClient) acceptChannels(t *testing.T) <-chan incoming {
	out := make(chan incoming, 16)
	go func() {
		for nc := range c.chans {
			if nc.ChannelType() != tunnelChannelType {
				_ = nc.Reject(ssh.UnknownChannelType, "unexpected")
				continue
			}
			ch, reqs, err := nc.Accept()
			if err != nil {
				continue
			}
			go ssh.DiscardRequests(reqs)
			out <- incoming{string(nc.ExtraData()), ch}
		}
	}()
	return out
}

func nextChannel(t *testing.T, in <-chan incoming) incoming {
	t.Helper()
	select {
	case c := <-in:
		return c
	case <-time.After(10 * time.Second):
		t.Fatal("no channel from the service")
		return incoming{}
	}
}

func sendConfig(t *testing.T, c *sshClient, payload []byte) (bool, string) {
	t.Helper()
	ok, reply, err := c.conn.SendRequest("config", true, payload)
	if err != nil {
		t.Fatal(err)
	}
	return ok, string(reply)
}

func tcpRemote(port int) remote {
	return remote{LocalHost: "0.0.0.0", LocalPort: strconv.Itoa(port), LocalProto: "tcp", RemoteHost: "127.0.0.1", RemotePort: "8080", RemoteProto: "tcp", Reverse: true}
}

func dialPublic(t *testing.T, port int) *net.TCPConn {
	t.Helper()
	c, err := net.DialTimeout("tcp", net.JoinHostPort("127.0.0.1", strconv.Itoa(port)), 10*time.Second)
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { c.Close() })
	return c.(*net.TCPConn)
}

// A public connection arrives as a channel whose extra data names the
// target, and bytes and half-closes pass both ways.
func TestTunnelEndToEnd(t *testing.T) {
	s := startService(t, nil)
	al := configureTunnel(t, s)
	c := tunnelClient(t, s, al.UserID, al.TunnelID)
	chans := c.acceptChannels(t)
	payload := configPayload(tcpRemote(al.Port))
	if ok, reply := sendConfig(t, c, payload); !ok || reply != "" {
		t.Fatalf("config: ok=%v reply=%q", ok, reply)
	}

	pub := dialPublic(t, al.Port)
	in := nextChannel(t, chans)
	if in.extra != "127.0.0.1:8080" {
		t.Errorf("channel extra data %q", in.extra)
	}
	// Each direction is half-closed on its own while the other still flows.
	if _, err := pub.Write([]byte("request")); err != nil {
		t.Fatal(err)
	}
	buf := make([]byte, len("request"))
	if _, err := io.ReadFull(in.ch, buf); err != nil || string(buf) != "request" {
		t.Fatalf("public -> channel: %q %v", buf, err)
	}
	if _, err := in.ch.Write([]byte("response")); err != nil {
		t.Fatal(err)
	}
	_ = in.ch.CloseWrite()
	mustEqualBytes(t, "channel -> public, then EOF", readAllTimeout(t, pub), []byte("response"))
	if _, err := pub.Write([]byte("more")); err != nil {
		t.Fatal(err)
	}
	_ = pub.CloseWrite()
	mustEqualBytes(t, "public -> channel after the other side's EOF", readAllTimeout(t, in.ch), []byte("more"))
	_ = in.ch.Close()

	rec := records(t, s)
	if len(rec.Configs) != 1 || rec.Configs[0].Text != string(payload) || !rec.Configs[0].Accepted {
		t.Errorf("config records %+v", rec.Configs)
	}
	ws := rec.WebSockets
	if len(ws) != 1 || ws[0].Subprotocol != wsSubprotocol || ws[0].Headers["Sec-Websocket-Protocol"][0] != wsSubprotocol {
		t.Errorf("websocket records %+v", ws)
	}
	if len(rec.Sessions) != 1 || rec.Sessions[0].ClientVersion != "SSH-quillmoth-v3-client" || rec.Sessions[0].User != al.UserID {
		t.Errorf("session records %+v", rec.Sessions)
	}
}

// The extra data of a public connection's channel names the remote target.
func TestTunnelTargets(t *testing.T) {
	s := startService(t, func(c *Config) { c.Tunnels = []TunnelPair{{"u1", "t1"}} })
	c := tunnelClient(t, s, "u1", "t1")
	chans := c.acceptChannels(t)
	for _, tc := range []struct {
		r    remote
		want string
	}{
		{remote{LocalPort: "0", RemotePort: "8080", Reverse: true}, "127.0.0.1:8080"},
		{remote{LocalHost: "::", LocalPort: "0", LocalProto: "tls", RemoteHost: "localhost", RemotePort: "8443", RemoteProto: "tls", Reverse: true}, "localhost:8443/tls"},
		{remote{LocalHost: "127.0.0.1", LocalPort: "0", LocalProto: "tcp", RemoteHost: "10.1.1.1", RemotePort: "22", Reverse: true}, "10.1.1.1:22"},
		{remote{LocalHost: "0.0.0.0", LocalPort: "0", Socks: true, RemoteHost: "socks", Reverse: true}, "socks"},
	} {
		if ok, reply := sendConfig(t, c, configPayload(tc.r)); !ok {
			t.Fatalf("%+v: %s", tc.r, reply)
		}
		var rep TunnelReport
		if err := json.Unmarshal(control(t, s, "GET", "/tunnels", "").body, &rep); err != nil || len(rep.Public) != 1 {
			t.Fatalf("tunnels %+v %v", rep, err)
		}
		if host, _, _ := net.SplitHostPort(rep.Public[0].Addr); host != "127.0.0.1" {
			t.Errorf("%+v: bound %s", tc.r, rep.Public[0].Addr)
		}
		dialPublic(t, rep.Public[0].Port)
		if in := nextChannel(t, chans); in.extra != tc.want {
			t.Errorf("%+v: extra data %q, want %q", tc.r, in.extra, tc.want)
		}
	}
}

func TestWebSocketUpgradeNeedsSubprotocol(t *testing.T) {
	s := startService(t, nil)
	for _, protos := range [][]string{nil, {"other"}, {"quillmoth-v2"}} {
		_, resp, err := dialWS(t, s, protos)
		if err == nil || resp == nil || resp.StatusCode != 400 {
			t.Errorf("subprotocols %v: err=%v resp=%v", protos, err, resp)
		}
	}
	ws, _, err := dialWS(t, s, []string{"other", wsSubprotocol})
	if err != nil {
		t.Fatal(err)
	}
	defer ws.Close()
	if ws.Subprotocol() != wsSubprotocol {
		t.Errorf("subprotocol %q", ws.Subprotocol())
	}
	if a := doRequest(t, httpsClient(t, s), "GET", s.Info().TunnelURL, nil, ""); a.status != 400 {
		t.Errorf("plain GET: %d", a.status)
	}
}

func TestTunnelAuthentication(t *testing.T) {
	s := startService(t, func(c *Config) { c.Tunnels = []TunnelPair{{"u1", "t1"}} })
	ws := func() net.Conn {
		w, _, err := dialWS(t, s, []string{wsSubprotocol})
		if err != nil {
			t.Fatal(err)
		}
		return newWSConn(w)
	}
	tcp := func() net.Conn {
		c, err := net.Dial("tcp", s.Info().SSHAddr)
		if err != nil {
			t.Fatal(err)
		}
		return c
	}
	for _, tc := range []struct {
		name       string
		dial       func() net.Conn
		user, pass string
		ok         bool
	}{
		{"tunnel pair over websocket", ws, "u1", "t1", true},
		{"wrong tunnel id", ws, "u1", "t2", false},
		{"test user only on the raw port", ws, testUser, testPass, false},
		{"test user on the raw port", tcp, testUser, testPass, true},
		{"tunnel pair on the raw port", tcp, "u1", "t1", true},
		{"wrong password on the raw port", tcp, testUser, "x", false},
	} {
		_, err := newSSHClient(t, s, tc.dial(), tc.user, tc.pass)
		if (err == nil) != tc.ok {
			t.Errorf("%s: %v", tc.name, err)
		}
	}
}

func TestConfigRefusals(t *testing.T) {
	s := startService(t, func(c *Config) { c.Tunnels = []TunnelPair{{"u1", "t1"}} })
	c := tunnelClient(t, s, "u1", "t1")
	busy, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		t.Fatal(err)
	}
	defer busy.Close()
	busyPort := busy.Addr().(*net.TCPAddr).Port
	outside := tcpRemote(0)
	outside.LocalHost = "192.0.2.1"
	for _, tc := range []struct {
		name    string
		fault   string
		payload []byte
		reply   string
	}{
		{"fault switch", `{"refuse-config":"maintenance"}`, configPayload(tcpRemote(0)), "config refused: maintenance"},
		{"invalid JSON", `{"refuse-config":""}`, []byte(`{"Remotes":[`), "config refused: invalid JSON"},
		{"port as a number", `{}`, []byte(`{"Remotes":[{"LocalPort":7000,"Reverse":true}]}`), "config refused: invalid JSON"},
		{"non-loopback public host", `{}`, configPayload(outside), "config refused: public host"},
		{"port in use", `{}`, configPayload(tcpRemote(busyPort)), "config refused: cannot listen"},
	} {
		setFaults(t, s, tc.fault)
		ok, reply := sendConfig(t, c, tc.payload)
		if ok || !strings.HasPrefix(reply, tc.reply) {
			t.Errorf("%s: ok=%v reply=%q", tc.name, ok, reply)
		}
	}
	if ok, reply := sendConfig(t, c, []byte(`{"Version":"v0.0.5-alpha","Remotes":null}`)); !ok || reply != "" {
		t.Errorf("null remotes: ok=%v reply=%q", ok, reply)
	}
}

// After a drop, a new connection gets the same public port back.
func TestReconnectReusesPublicPort(t *testing.T) {
	s := startService(t, nil)
	al := configureTunnel(t, s)
	for round := 0; round < 2; round++ {
		c := tunnelClient(t, s, al.UserID, al.TunnelID)
		chans := c.acceptChannels(t)
		if ok, reply := sendConfig(t, c, configPayload(tcpRemote(al.Port))); !ok {
			t.Fatalf("round %d: config refused: %s", round, reply)
		}
		pub := dialPublic(t, al.Port)
		in := nextChannel(t, chans)
		if _, err := in.ch.Write([]byte("hi")); err != nil {
			t.Fatal(err)
		}
		buf := make([]byte, 2)
		if _, err := io.ReadFull(pub, buf); err != nil || string(buf) != "hi" {
			t.Fatalf("round %d: %q %v", round, buf, err)
		}
		if a := control(t, s, "POST", "/drop", `{"what":"websocket"}`); a.status != 200 {
			t.Fatalf("drop: %d %s", a.status, a.body)
		}
		waitErr := make(chan error, 1)
		go func() { waitErr <- c.conn.Wait() }()
		select {
		case <-waitErr:
		case <-time.After(10 * time.Second):
			t.Fatal("client not disconnected by the drop")
		}
		// the public connection of the dropped session is closed too
		_ = pub.SetReadDeadline(time.Now().Add(10 * time.Second))
		if _, err := pub.Read(buf); err == nil {
			t.Fatal("public connection survived the drop")
		}
	}
	if n := records(t, s).Counts.TunnelSessions; n != 2 {
		t.Errorf("tunnel sessions %d", n)
	}
}

func TestDropAfterAndUpgradeDelay(t *testing.T) {
	s := startService(t, func(c *Config) { c.Tunnels = []TunnelPair{{"u1", "t1"}} })
	setFaults(t, s, `{"ws-drop-after-ms":300,"ws-upgrade-delay-ms":200}`)
	start := time.Now()
	c := tunnelClient(t, s, "u1", "t1")
	if d := time.Since(start); d < 200*time.Millisecond {
		t.Errorf("upgrade answered after %v", d)
	}
	done := make(chan error, 1)
	go func() { done <- c.conn.Wait() }()
	select {
	case <-done:
	case <-time.After(10 * time.Second):
		t.Fatal("websocket not dropped")
	}
}

func TestRejectedPublicChannelIsRecorded(t *testing.T) {
	s := startService(t, nil)
	al := configureTunnel(t, s)
	c := tunnelClient(t, s, al.UserID, al.TunnelID)
	go func() {
		for nc := range c.chans {
			_ = nc.Reject(ssh.ConnectionFailed, "target down")
		}
	}()
	if ok, reply := sendConfig(t, c, configPayload(tcpRemote(al.Port))); !ok {
		t.Fatal(reply)
	}
	pub := dialPublic(t, al.Port)
	_ = pub.SetReadDeadline(time.Now().Add(10 * time.Second))
	if n, err := pub.Read(make([]byte, 1)); err != io.EOF {
		t.Fatalf("public connection not closed: %d %v", n, err)
	}
	rej := records(t, s).Rejections
	if len(rej) != 1 || rej[0].Reason != uint32(ssh.ConnectionFailed) || rej[0].Message != "target down" || rej[0].Extra != "127.0.0.1:8080" {
		t.Errorf("rejections %+v", rej)
	}
}

func TestReverseUDP(t *testing.T) {
	s := startService(t, nil)
	al := configureTunnel(t, s)
	for _, alt := range []bool{false, true} {
		setFaults(t, s, `{"udp-alt-type":`+strconv.FormatBool(alt)+`}`)
		c := tunnelClient(t, s, al.UserID, al.TunnelID)
		chans := c.acceptChannels(t)
		r := remote{LocalHost: "0.0.0.0", LocalPort: strconv.Itoa(al.Port), LocalProto: "udp", RemotePort: "5353", RemoteProto: "udp", Reverse: true}
		if ok, reply := sendConfig(t, c, configPayload(r)); !ok {
			t.Fatal(reply)
		}
		senders := make([]*net.UDPConn, 2)
		for i := range senders {
			u, err := net.DialUDP("udp", nil, &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1), Port: al.Port})
			if err != nil {
				t.Fatal(err)
			}
			defer u.Close()
			senders[i] = u
			if _, err := u.Write([]byte("query" + strconv.Itoa(i))); err != nil {
				t.Fatal(err)
			}
		}
		in := nextChannel(t, chans)
		if in.extra != "127.0.0.1:5353/udp" {
			t.Errorf("extra data %q", in.extra)
		}
		dec, enc := gob.NewDecoder(in.ch), gob.NewEncoder(in.ch)
		for i := range senders {
			var p udpPacket
			if err := dec.Decode(&p); err != nil {
				t.Fatal(err)
			}
			if p.Src != senders[i].LocalAddr().String() || string(p.Payload) != "query"+strconv.Itoa(i) {
				t.Fatalf("alt=%v: record %+v", alt, p)
			}
			if err := enc.Encode(udpPacket{Src: p.Src, Payload: []byte("answer" + strconv.Itoa(i))}); err != nil {
				t.Fatal(err)
			}
		}
		for i, u := range senders {
			buf := make([]byte, 100)
			_ = u.SetReadDeadline(time.Now().Add(10 * time.Second))
			n, err := u.Read(buf)
			if err != nil || string(buf[:n]) != "answer"+strconv.Itoa(i) {
				t.Fatalf("sender %d: %q %v", i, buf[:n], err)
			}
		}
		c.conn.Close()
	}
}

// UDP through the service's exit: a client-opened "host:port/udp" channel.
func TestUDPExit(t *testing.T) {
	s := startService(t, nil)
	echo, err := net.ListenPacket("udp", "127.0.0.1:0")
	if err != nil {
		t.Fatal(err)
	}
	defer echo.Close()
	go func() {
		buf := make([]byte, 2000)
		for {
			n, from, err := echo.ReadFrom(buf)
			if err != nil {
				return
			}
			_, _ = echo.WriteTo(bytes.ToUpper(buf[:n]), from)
		}
	}()
	c := rawClient(t, s)
	ch, reqs, err := c.conn.OpenChannel(tunnelChannelType, []byte(echo.LocalAddr().String()+"/udp"))
	if err != nil {
		t.Fatal(err)
	}
	go ssh.DiscardRequests(reqs)
	enc, dec := gob.NewEncoder(ch), gob.NewDecoder(ch)
	want := map[string]string{}
	for _, src := range []string{"10.0.0.1:1", "10.0.0.2:2", "10.0.0.1:1"} {
		if err := enc.Encode(udpPacket{Src: src, Payload: []byte("ping " + src)}); err != nil {
			t.Fatal(err)
		}
		want[src] = "PING " + src
	}
	for i := 0; i < 3; i++ {
		var p udpPacket
		if err := dec.Decode(&p); err != nil {
			t.Fatal(err)
		}
		if want[p.Src] != string(p.Payload) {
			t.Fatalf("answer %+v", p)
		}
	}

	for _, target := range []string{echo.LocalAddr().String(), "192.0.2.1:53/udp", "nonsense/udp"} {
		if _, _, err := c.conn.OpenChannel(tunnelChannelType, []byte(target)); err == nil {
			t.Errorf("channel to %q accepted", target)
		} else if oce, ok := err.(*ssh.OpenChannelError); !ok || oce.Reason != ssh.Prohibited {
			t.Errorf("channel to %q: %v", target, err)
		}
	}
}

// Close ends live connections, public listeners and channels promptly.
func TestCloseWithLiveConnections(t *testing.T) {
	s := startService(t, nil)
	al := configureTunnel(t, s)
	c := tunnelClient(t, s, al.UserID, al.TunnelID)
	chans := c.acceptChannels(t)
	if ok, reply := sendConfig(t, c, configPayload(tcpRemote(al.Port))); !ok {
		t.Fatal(reply)
	}
	pub := dialPublic(t, al.Port)
	nextChannel(t, chans)
	raw := rawClient(t, s)
	go ssh.DiscardRequests(raw.reqs)
	if _, _, err := raw.conn.OpenChannel("echo", nil); err != nil {
		t.Fatal(err)
	}

	start := time.Now()
	s.Close()
	if d := time.Since(start); d > 3*time.Second {
		t.Errorf("Close took %v", d)
	}
	for _, conn := range []ssh.Conn{c.conn, raw.conn} {
		done := make(chan error, 1)
		go func() { done <- conn.Wait() }()
		select {
		case <-done:
		case <-time.After(5 * time.Second):
			t.Fatal("client still connected after Close")
		}
	}
	_ = pub.SetReadDeadline(time.Now().Add(5 * time.Second))
	if _, err := pub.Read(make([]byte, 1)); err == nil {
		t.Error("public connection open after Close")
	}
	if _, err := net.DialTimeout("tcp", net.JoinHostPort("127.0.0.1", strconv.Itoa(al.Port)), time.Second); err == nil {
		t.Error("public listener open after Close")
	}
}
