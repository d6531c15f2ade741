package main

import (
	"bytes"
	"crypto/sha256"
	"crypto/tls"
	"encoding/base64"
	"encoding/hex"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"net"
	"net/http"
	"strconv"
	"strings"
	"sync"
	"time"

	"github.com/gorilla/websocket"
	"golang.org/x/crypto/ssh"
)

const (
	wsSubprotocol      = "quillmoth-v3"
	tunnelChannelType  = "quillmoth"
	handshakeTimeout   = 30 * time.Second
	requestTimeout     = 15 * time.Second
	maxPublicConns     = 16384 // per SSH connection: the benchmark holds 10,000 through one tunnel
	maxSourceBytes     = 1 << 32
	refuseMeReply      = "refused: raw text"
	testUser, testPass = "test", "test"
)

// session is one SSH connection, over a WebSocket ("tunnel") or raw TCP ("raw").
type session struct {
	s    *Service
	id   int
	kind string
	wsID int
	raw  net.Conn // closing it drops the connection at once
	gate *stallConn
	conn *ssh.ServerConn
	// plain copies public connections with io.Copy (see makePlain).
	plain bool

	mu        sync.Mutex
	publics   []*publicListener
	conns     map[net.Conn]struct{}
	closed    bool
	done      chan struct{}
	dropTimer *time.Timer
}

func (ss *session) drop() {
	if ss.gate != nil {
		ss.gate.unblock()
	}
	_ = ss.raw.Close()
}

// reach passes the stage the connection got to on to its stall gate.
func (ss *session) reach(stage string) {
	if ss.gate != nil {
		ss.gate.reach(stage)
	}
}

// handleTunnel upgrades to a WebSocket and runs the SSH server on it.
func (s *Service) handleTunnel(w http.ResponseWriter, r *http.Request) {
	refuse := func(msg string) {
		s.rec.with(func(rc *Records) { rc.Counts.WSRefused++ })
		http.Error(w, msg, http.StatusBadRequest)
	}
	if !websocket.IsWebSocketUpgrade(r) {
		refuse("websocket upgrade required")
		return
	}
	offered := false
	for _, p := range websocket.Subprotocols(r) {
		if p == wsSubprotocol {
			offered = true
		}
	}
	if !offered {
		refuse("subprotocol " + wsSubprotocol + " required")
		return
	}
	f := s.faults.Get()
	if f.WSUpgradeDelayMS > 0 {
		t := time.NewTimer(ms(f.WSUpgradeDelayMS))
		select {
		case <-t.C:
		case <-r.Context().Done():
			t.Stop()
			return
		case <-s.done:
			t.Stop()
			return
		}
	}
	up := websocket.Upgrader{
		HandshakeTimeout: 10 * time.Second,
		ReadBufferSize:   32 << 10,
		WriteBufferSize:  32 << 10,
		Subprotocols:     []string{wsSubprotocol},
		CheckOrigin:      func(*http.Request) bool { return true },
	}
	plain := f.WSPlain || f.WSPlainOneWrite
	if plain {
		up.ReadBufferSize, up.WriteBufferSize = 0, 0 // the library's 4 KiB
	}
	ws, err := up.Upgrade(w, r, nil)
	if err != nil {
		s.log.Printf("websocket upgrade from %s: %v", r.RemoteAddr, err)
		return
	}
	raw := ws.UnderlyingConn()
	if tc, ok := raw.(*tls.Conn); ok {
		raw = tc.NetConn()
	}
	s.mu.Lock()
	s.nextWS++
	id := s.nextWS
	s.mu.Unlock()
	clientCert := ""
	if r.TLS != nil && len(r.TLS.PeerCertificates) > 0 {
		clientCert = r.TLS.PeerCertificates[0].Subject.CommonName
	}
	s.rec.with(func(rc *Records) {
		rc.Counts.WebSockets++
		rc.WebSockets = capped(rc.WebSockets, WSRecord{
			ID: id, Time: time.Now(), RemoteAddr: r.RemoteAddr, Path: r.URL.RequestURI(),
			Headers: r.Header.Clone(), Subprotocol: ws.Subprotocol(), ClientCert: clientCert,
		})
	})
	stage, release := s.faults.Stall()
	wc := newWSConn(ws)
	wc.whole = f.WSReadWhole
	wc.batch, _ = raw.(*batchConn)
	if plain {
		makePlain(wc, f.WSPlainOneWrite)
	}
	conn := newStallConn(wc, stage, release)
	if !s.spawn(func() { s.serveSSH(conn, "tunnel", id, raw, f.WSDropAfterMS) }) {
		_ = conn.Close()
	}
}

func (s *Service) acceptRawSSH(ln net.Listener) {
	for {
		c, err := ln.Accept()
		if err != nil {
			if !s.stopping() {
				s.log.Printf("ssh accept: %v", err)
			}
			return
		}
		if !s.spawn(func() { s.serveSSH(c, "raw", 0, c, 0) }) {
			_ = c.Close()
			return
		}
	}
}

func (s *Service) sshServerConfig(kind string) *ssh.ServerConfig {
	cfg := &ssh.ServerConfig{
		Config: ssh.Config{
			RekeyThreshold: s.cfg.RekeyBytes,
			Ciphers:        s.cfg.Ciphers,
			KeyExchanges:   s.cfg.KeyExchanges,
			MACs:           s.cfg.MACs,
			Rand:           s.rand,
		},
		PasswordCallback: func(m ssh.ConnMetadata, pw []byte) (*ssh.Permissions, error) {
			ok := s.checkPair(m.User(), string(pw)) ||
				(kind == "raw" && m.User() == testUser && string(pw) == testPass)
			s.rec.with(func(rc *Records) {
				rc.Auth = capped(rc.Auth, AuthRecord{Kind: kind, User: m.User(), Accepted: ok})
			})
			if !ok {
				return nil, fmt.Errorf("password rejected for %q", m.User())
			}
			return nil, nil
		},
	}
	cfg.AddHostKey(s.hostKey)
	return cfg
}

// serveSSH runs one SSH connection to its end.
func (s *Service) serveSSH(nc net.Conn, kind string, wsID int, raw net.Conn, dropAfterMS int) {
	ss := &session{s: s, kind: kind, wsID: wsID, raw: raw, conns: map[net.Conn]struct{}{}, done: make(chan struct{})}
	ss.gate, _ = nc.(*stallConn)
	if ss.gate != nil {
		if wc, ok := ss.gate.Conn.(*wsConn); ok {
			ss.plain = wc.plain
		}
	}
	s.mu.Lock()
	s.nextSession++
	ss.id = s.nextSession
	s.sessions[ss.id] = ss
	s.mu.Unlock()
	if dropAfterMS > 0 {
		ss.dropTimer = time.AfterFunc(ms(dropAfterMS), ss.drop)
	}
	defer ss.finish()

	_ = nc.SetDeadline(time.Now().Add(handshakeTimeout))
	conn, chans, reqs, err := ssh.NewServerConn(nc, s.sshServerConfig(kind))
	if err != nil {
		s.log.Printf("ssh handshake (%s) from %s: %v", kind, nc.RemoteAddr(), err)
		_ = nc.Close()
		return
	}
	_ = nc.SetDeadline(time.Time{})
	ss.reach(stallAuth)
	ss.mu.Lock()
	ss.conn = conn
	ss.mu.Unlock()
	s.rec.with(func(rc *Records) {
		if kind == "raw" {
			rc.Counts.RawSessions++
			rc.Counts.ActiveRaw++
		} else {
			rc.Counts.TunnelSessions++
			rc.Counts.ActiveTunnel++
		}
		rc.Sessions = capped(rc.Sessions, SessionRecord{
			ID: ss.id, Kind: kind, WebSocketID: wsID, User: conn.User(),
			ClientVersion: string(conn.ClientVersion()), RemoteAddr: nc.RemoteAddr().String(), Start: time.Now(),
		})
	})
	s.log.Printf("ssh %s session %d: user %q, client %q", kind, ss.id, conn.User(), conn.ClientVersion())

	var wg sync.WaitGroup
	wg.Add(3)
	go func() { defer wg.Done(); ss.handleChannels(chans) }()
	go func() { defer wg.Done(); ss.handleRequests(reqs) }()
	go func() { defer wg.Done(); ss.pinger() }()
	err = conn.Wait()
	ss.mu.Lock()
	ss.closed = true
	ss.mu.Unlock()
	close(ss.done)
	wg.Wait()

	reason := "closed"
	if err != nil && !errors.Is(err, io.EOF) {
		reason = err.Error()
	}
	s.rec.with(func(rc *Records) {
		if kind == "raw" {
			rc.Counts.ActiveRaw--
		} else {
			rc.Counts.ActiveTunnel--
		}
		for i := range rc.Sessions {
			if rc.Sessions[i].ID == ss.id {
				now := time.Now()
				rc.Sessions[i].End = &now
				rc.Sessions[i].EndReason = reason
			}
		}
	})
	s.log.Printf("ssh %s session %d ended: %s", kind, ss.id, reason)
}

// finish releases everything the session holds.
func (ss *session) finish() {
	if ss.dropTimer != nil {
		ss.dropTimer.Stop()
	}
	ss.mu.Lock()
	ss.closed = true
	publics := ss.publics
	ss.publics = nil
	conns := ss.conns
	ss.conns = map[net.Conn]struct{}{}
	conn := ss.conn
	ss.mu.Unlock()
	for _, pl := range publics {
		ss.s.releasePublic(pl)
	}
	for c := range conns {
		_ = c.Close()
	}
	if conn != nil {
		_ = conn.Close()
	}
	if ss.gate != nil {
		ss.gate.unblock()
	}
	_ = ss.raw.Close()
	ss.s.mu.Lock()
	delete(ss.s.sessions, ss.id)
	ss.s.mu.Unlock()
}

func (ss *session) trackConn(c net.Conn) bool {
	ss.mu.Lock()
	defer ss.mu.Unlock()
	if ss.closed || len(ss.conns) >= maxPublicConns {
		return false
	}
	ss.conns[c] = struct{}{}
	return true
}

func (ss *session) untrackConn(c net.Conn) {
	ss.mu.Lock()
	delete(ss.conns, c)
	ss.mu.Unlock()
}

// request sends a global request to the client and waits a bounded time.
func (ss *session) request(name string, payload []byte) (bool, []byte, error) {
	type result struct {
		ok      bool
		payload []byte
		err     error
	}
	res := make(chan result, 1)
	go func() {
		ok, p, err := ss.conn.SendRequest(name, true, payload)
		res <- result{ok, p, err}
	}()
	t := time.NewTimer(requestTimeout)
	defer t.Stop()
	select {
	case r := <-res:
		return r.ok, r.payload, r.err
	case <-t.C:
		return false, nil, fmt.Errorf("no answer to %q within %v", name, requestTimeout)
	case <-ss.done:
		return false, nil, errors.New("connection closed")
	}
}

// openChannel opens a channel towards the client, bounded in time, and
// records the outcome.
func (ss *session) openChannel(typ string, extra []byte) (ssh.Channel, <-chan *ssh.Request, error) {
	type result struct {
		ch   ssh.Channel
		reqs <-chan *ssh.Request
		err  error
	}
	res := make(chan result, 1)
	go func() {
		ch, reqs, err := ss.conn.OpenChannel(typ, extra)
		res <- result{ch, reqs, err}
	}()
	t := time.NewTimer(requestTimeout)
	defer t.Stop()
	var r result
	select {
	case r = <-res:
	case <-t.C:
		r.err = fmt.Errorf("no answer to channel open within %v", requestTimeout)
		go func() {
			if late := <-res; late.ch != nil {
				_ = late.ch.Close()
			}
		}()
	case <-ss.done:
		return nil, nil, errors.New("connection closed")
	}
	rec := ChannelRecord{Session: ss.id, Direction: "to-client", Type: typ, Extra: string(extra), Accepted: r.err == nil}
	var oce *ssh.OpenChannelError
	if errors.As(r.err, &oce) {
		rec.Reason, rec.Message = uint32(oce.Reason), oce.Message
	} else if r.err != nil {
		rec.Message = r.err.Error()
	}
	ss.s.rec.channel(rec)
	return r.ch, r.reqs, r.err
}

func (ss *session) handleRequests(reqs <-chan *ssh.Request) {
	for req := range reqs {
		ss.s.rec.with(func(rc *Records) {
			rc.Requests = capped(rc.Requests, RequestRecord{
				Session: ss.id, Type: req.Type, WantReply: req.WantReply,
				Base64: base64.StdEncoding.EncodeToString(req.Payload),
			})
		})
		switch req.Type {
		case "config":
			ok, text := ss.handleConfig(req.Payload)
			ss.s.rec.with(func(rc *Records) {
				rc.Configs = capped(rc.Configs, ConfigRecord{
					Session: ss.id, User: ss.conn.User(), Base64: base64.StdEncoding.EncodeToString(req.Payload),
					Text: string(req.Payload), Accepted: ok, Reply: text,
				})
			})
			var payload []byte
			if text != "" {
				payload = []byte(text)
			}
			_ = req.Reply(ok, payload)
			ss.reach(stallConfig)
		case "ping":
			f := ss.s.faults.Get()
			answer := f.PingReply
			if answer == "" {
				answer = "pong"
			}
			if f.PingDelayMS > 0 {
				// Answered later, off this loop: requests and channels go on meanwhile.
				go func(req *ssh.Request, delay time.Duration) {
					time.Sleep(delay)
					_ = req.Reply(true, []byte(answer))
				}(req, ms(f.PingDelayMS))
				continue
			}
			_ = req.Reply(true, []byte(answer))
		case "refuse-me":
			_ = req.Reply(false, []byte(refuseMeReply))
		case "ping-me":
			ok, payload, err := ss.request("ping", nil)
			ss.s.rec.ping(ss.id, ok, payload, err)
			if err != nil {
				_ = req.Reply(false, []byte(err.Error()))
			} else {
				_ = req.Reply(true, payload)
			}
		case "open-back":
			typ, extra := string(req.Payload), []byte(nil)
			if i := bytes.IndexByte(req.Payload, 0); i >= 0 {
				typ, extra = string(req.Payload[:i]), req.Payload[i+1:]
			}
			if typ == "" {
				_ = req.Reply(false, []byte("open-back needs TYPE\\x00EXTRA"))
				continue
			}
			ch, chReqs, err := ss.openChannel(typ, extra)
			if err != nil {
				var oce *ssh.OpenChannelError
				if errors.As(err, &oce) {
					_ = req.Reply(false, []byte(fmt.Sprintf("rejected %d: %s", uint32(oce.Reason), oce.Message)))
				} else {
					_ = req.Reply(false, []byte(err.Error()))
				}
				continue
			}
			go ssh.DiscardRequests(chReqs)
			ss.s.spawn(func() { serveEcho(ch, nil) })
			_ = req.Reply(true, []byte("accepted"))
		default:
			_ = req.Reply(false, nil)
		}
	}
}

// pinger sends "ping" at the interval of the server-ping-ms switch.
func (ss *session) pinger() {
	for {
		f, changed := ss.s.faults.GetWithChanged()
		if f.ServerPingMS <= 0 {
			select {
			case <-changed:
				continue
			case <-ss.done:
				return
			}
		}
		t := time.NewTimer(ms(f.ServerPingMS))
		select {
		case <-t.C:
			ok, payload, err := ss.request("ping", nil)
			if ss.isClosed() {
				return
			}
			ss.s.rec.ping(ss.id, ok, payload, err)
		case <-changed:
			t.Stop()
		case <-ss.done:
			t.Stop()
			return
		}
	}
}

func (ss *session) isClosed() bool {
	ss.mu.Lock()
	defer ss.mu.Unlock()
	return ss.closed
}

func (ss *session) handleChannels(chans <-chan ssh.NewChannel) {
	for nc := range chans {
		typ, extra := nc.ChannelType(), nc.ExtraData()
		rec := ChannelRecord{Session: ss.id, Direction: "from-client", Type: typ, Extra: string(extra)}
		reject := func(reason ssh.RejectionReason, msg string) {
			rec.Reason, rec.Message = uint32(reason), msg
			ss.s.rec.channel(rec)
			_ = nc.Reject(reason, msg)
		}
		if msg := ss.s.faults.Get().RejectChannels; msg != "" {
			reject(ssh.Prohibited, msg)
			continue
		}
		var serve func(ssh.Channel)
		switch typ {
		case tunnelChannelType:
			exit, err := ss.newUDPExit(string(extra))
			if err != nil {
				reject(ssh.Prohibited, err.Error())
				continue
			}
			serve = exit.serve
		case "echo":
			serve = func(ch ssh.Channel) { serveEcho(ch, nil) }
		case "extra-echo":
			serve = func(ch ssh.Channel) { serveEcho(ch, extra) }
		case "sink":
			serve = serveSink
		case "source":
			n, err := strconv.ParseUint(string(extra), 10, 64)
			if err != nil || n > maxSourceBytes {
				reject(ssh.ConnectionFailed, "source needs a decimal byte count up to 4294967296")
				continue
			}
			serve = func(ch ssh.Channel) { serveSource(ch, n) }
		default:
			reject(ssh.UnknownChannelType, "unknown channel type "+typ)
			continue
		}
		ch, reqs, err := nc.Accept()
		if err != nil {
			continue
		}
		rec.Accepted = true
		ss.s.rec.channel(rec)
		go ssh.DiscardRequests(reqs)
		if !ss.s.spawn(func() { serve(ch) }) {
			_ = ch.Close()
		}
	}
}

// serveEcho writes prefix, then echoes every byte until EOF, then closes.
func serveEcho(ch ssh.Channel, prefix []byte) {
	defer ch.Close()
	if len(prefix) > 0 {
		if _, err := ch.Write(prefix); err != nil {
			return
		}
	}
	if _, err := io.Copy(ch, ch); err != nil {
		return
	}
	_ = ch.CloseWrite()
}

// serveSink reads to EOF and answers with the SHA-256 (64 hex digits).
func serveSink(ch ssh.Channel) {
	defer ch.Close()
	h := sha256.New()
	if _, err := io.Copy(h, ch); err != nil {
		return
	}
	_, _ = ch.Write([]byte(hex.EncodeToString(h.Sum(nil))))
	_ = ch.CloseWrite()
}

// sourcePattern fills p with the source stream starting at offset off:
// the byte at offset i is i mod 251.
func sourcePattern(p []byte, off uint64) {
	v := off % 251
	for i := range p {
		p[i] = byte(v)
		v++
		if v == 251 {
			v = 0
		}
	}
}

// serveSource writes n bytes of sourcePattern, then closes.
func serveSource(ch ssh.Channel, n uint64) {
	defer ch.Close()
	buf := make([]byte, 32<<10)
	for off := uint64(0); off < n; {
		chunk := buf
		if rest := n - off; rest < uint64(len(chunk)) {
			chunk = chunk[:rest]
		}
		sourcePattern(chunk, off)
		if _, err := ch.Write(chunk); err != nil {
			return
		}
		off += uint64(len(chunk))
	}
	_ = ch.CloseWrite()
}

// remote is one entry of the client's "config" request.
type remote struct {
	LocalHost   string
	LocalPort   string
	LocalProto  string
	RemoteHost  string
	RemotePort  string
	RemoteProto string
	Socks       bool
	Reverse     bool
	Stdio       bool
}

type clientConfig struct {
	Version string
	Remotes []remote
}

// remoteTarget is the text sent as extra data of channels for r.
func remoteTarget(r remote) string {
	if r.Socks {
		return "socks"
	}
	host := r.RemoteHost
	if host == "" {
		host = "127.0.0.1"
	}
	t := host + ":" + r.RemotePort
	switch strings.ToLower(r.RemoteProto) {
	case "tls":
		t += "/tls"
	case "udp":
		t += "/udp"
	}
	return t
}

// handleConfig applies a "config" request: it replaces the connection's
// public listeners with one per reverse remote.
func (ss *session) handleConfig(payload []byte) (bool, string) {
	if msg := ss.s.faults.Get().RefuseConfig; msg != "" {
		return false, "config refused: " + msg
	}
	var cfg clientConfig
	dec := json.NewDecoder(bytes.NewReader(payload))
	if err := dec.Decode(&cfg); err != nil {
		return false, "config refused: invalid JSON: " + err.Error()
	}
	ss.mu.Lock()
	old := ss.publics
	ss.publics = nil
	ss.mu.Unlock()
	for _, pl := range old {
		ss.s.releasePublic(pl)
	}
	var opened []*publicListener
	for _, r := range cfg.Remotes {
		if !r.Reverse {
			continue
		}
		pl, err := ss.s.openPublic(ss, r)
		if err != nil {
			for _, o := range opened {
				ss.s.releasePublic(o)
			}
			return false, "config refused: " + err.Error()
		}
		opened = append(opened, pl)
	}
	ss.mu.Lock()
	if ss.closed {
		ss.mu.Unlock()
		for _, o := range opened {
			ss.s.releasePublic(o)
		}
		return false, "config refused: connection closing"
	}
	ss.publics = opened
	ss.mu.Unlock()
	for _, pl := range opened {
		pl := pl
		if pl.ln != nil {
			ss.s.spawn(func() { ss.serveTCP(pl) })
		} else {
			ss.s.spawn(func() { ss.serveReverseUDP(pl) })
		}
	}
	return true, ""
}

// publicListener is a public TCP or UDP socket of one connection.
type publicListener struct {
	key       string // "tcp/127.0.0.1:7000"
	proto     string
	addr      string
	target    string
	owner     *session
	ln        net.Listener
	pc        net.PacketConn
	closeOnce sync.Once
}

func (pl *publicListener) close() {
	pl.closeOnce.Do(func() {
		if pl.ln != nil {
			_ = pl.ln.Close()
		}
		if pl.pc != nil {
			_ = pl.pc.Close()
		}
	})
}

// PublicInfo is what GET /tunnels reports about a live public listener.
type PublicInfo struct {
	Session int    `json:"session"`
	User    string `json:"user"`
	Proto   string `json:"proto"`
	Addr    string `json:"addr"`
	Port    int    `json:"port"`
	Target  string `json:"target"`
}

// releasePublic closes the listener before it leaves the table, so that a new
// connection asking for the same address either takes it over or finds the
// address free, never bound by a listener it cannot see.
func (s *Service) releasePublic(pl *publicListener) {
	pl.close()
	s.mu.Lock()
	if s.publics[pl.key] == pl {
		delete(s.publics, pl.key)
	}
	s.mu.Unlock()
}

// openPublic binds the public side of remote r. A listener on the same
// address held by another connection of the same user is taken over, so
// a reconnecting client gets its port back even before the old
// connection has been noticed as dead.
func (s *Service) openPublic(ss *session, r remote) (*publicListener, error) {
	proto := strings.ToLower(r.LocalProto)
	switch proto {
	case "", "tcp", "tls":
		proto = "tcp"
	case "udp":
	default:
		return nil, fmt.Errorf("unsupported local protocol %q", r.LocalProto)
	}
	host := strings.Trim(r.LocalHost, "[]")
	switch host {
	case "", "0.0.0.0", "::":
		host = s.cfg.PublicHost
	default:
		if !isLoopbackHost(host) {
			return nil, fmt.Errorf("public host %q is not a loopback address", r.LocalHost)
		}
	}
	port, err := strconv.ParseUint(r.LocalPort, 10, 16)
	if err != nil {
		return nil, fmt.Errorf("bad local port %q", r.LocalPort)
	}
	addr := net.JoinHostPort(host, strconv.FormatUint(port, 10))
	if port != 0 {
		var key string
		if proto == "tcp" {
			a, err := net.ResolveTCPAddr("tcp", addr)
			if err != nil {
				return nil, err
			}
			key = "tcp/" + a.String()
		} else {
			a, err := net.ResolveUDPAddr("udp", addr)
			if err != nil {
				return nil, err
			}
			key = "udp/" + a.String()
		}
		s.mu.Lock()
		held := s.publics[key]
		s.mu.Unlock()
		if held != nil {
			if held.owner.conn.User() != ss.conn.User() {
				return nil, fmt.Errorf("%s is in use by another tunnel", addr)
			}
			held.owner.mu.Lock()
			for i, p := range held.owner.publics {
				if p == held {
					held.owner.publics = append(held.owner.publics[:i:i], held.owner.publics[i+1:]...)
					break
				}
			}
			held.owner.mu.Unlock()
			s.releasePublic(held)
		}
	}
	pl := &publicListener{proto: proto, target: remoteTarget(r), owner: ss}
	if proto == "udp" && !strings.HasSuffix(pl.target, "/udp") {
		pl.target += "/udp"
	}
	if proto == "tcp" {
		pl.ln, err = net.Listen("tcp", addr)
		if err == nil {
			pl.addr = pl.ln.Addr().String()
		}
	} else {
		pl.pc, err = net.ListenPacket("udp", addr)
		if err == nil {
			pl.addr = pl.pc.LocalAddr().String()
		}
	}
	if err != nil {
		return nil, fmt.Errorf("cannot listen on %s/%s: %v", addr, proto, err)
	}
	pl.key = proto + "/" + pl.addr
	s.mu.Lock()
	s.publics[pl.key] = pl
	s.mu.Unlock()
	s.log.Printf("session %d: public %s %s -> %q", ss.id, proto, pl.addr, pl.target)
	return pl, nil
}

func (ss *session) serveTCP(pl *publicListener) {
	for {
		c, err := pl.ln.Accept()
		if err != nil {
			return
		}
		if !ss.trackConn(c) {
			_ = c.Close()
			continue
		}
		if !ss.s.spawn(func() { ss.forward(c, pl.target) }) {
			_ = c.Close()
			return
		}
	}
}

// forward carries one public TCP connection over a new channel.
func (ss *session) forward(c net.Conn, target string) {
	defer ss.untrackConn(c)
	ch, reqs, err := ss.openChannel(tunnelChannelType, []byte(target))
	if err != nil {
		_ = c.Close()
		return
	}
	copyFn := copyGrowing
	if ss.plain {
		copyFn = io.Copy
	}
	watch := &windowWatch{Channel: ch, rec: &ss.s.rec}
	pipe(ch, reqs, c, func(dst io.Writer, src io.Reader) (int64, error) {
		if dst == io.Writer(ch) {
			dst = watch
		}
		return copyFn(dst, src)
	})
}

// windowWatch notes the most window the client granted a channel at once (what the
// channel may still send, read after each write): a client whose windows grow on a
// long path shows it here.
type windowWatch struct {
	ssh.Channel
	rec     *Recorder
	largest uint32
}

func (w *windowWatch) Write(p []byte) (int, error) {
	n, err := w.Channel.Write(p)
	if win, werr := remoteWindow(w.Channel); werr == nil && win > w.largest {
		w.largest = win
		w.rec.with(func(r *Records) {
			if win > r.LargestWindow {
				r.LargestWindow = win
			}
		})
	}
	return n, err
}

func closeWrite(c net.Conn) {
	if cw, ok := c.(interface{ CloseWrite() error }); ok {
		_ = cw.CloseWrite()
		return
	}
	_ = c.Close()
}

// copyGrowing is io.Copy with a buffer that starts small and doubles, up to 256 KiB,
// while reads fill it: an idle connection holds little, and a busy one reads all the
// channel holds in one step (one window adjust for it) and writes it in large pieces.
func copyGrowing(dst io.Writer, src io.Reader) (int64, error) {
	buf := make([]byte, 32<<10)
	var total int64
	for {
		n, rerr := src.Read(buf)
		if n > 0 {
			w, werr := dst.Write(buf[:n])
			total += int64(w)
			if werr != nil {
				return total, werr
			}
			if w < n {
				return total, io.ErrShortWrite
			}
			if n == len(buf) && len(buf) < 256<<10 {
				buf = make([]byte, 2*len(buf))
			}
		}
		if rerr == io.EOF {
			return total, nil
		}
		if rerr != nil {
			return total, rerr
		}
	}
}

// pipe copies both ways. An EOF is passed on as a half-close; an error on
// either side closes both; when the peer closes the channel, the public
// connection is closed once the data already received has been written.
func pipe(ch ssh.Channel, reqs <-chan *ssh.Request, c net.Conn, copyFn func(io.Writer, io.Reader) (int64, error)) {
	toPublicDone := make(chan struct{})
	go func() {
		for r := range reqs {
			if r.WantReply {
				_ = r.Reply(false, nil)
			}
		}
		<-toPublicDone
		_ = c.Close()
	}()
	var wg sync.WaitGroup
	wg.Add(2)
	go func() {
		defer wg.Done()
		defer close(toPublicDone)
		if _, err := copyFn(c, ch); err != nil {
			_ = c.Close()
			_ = ch.Close()
			return
		}
		closeWrite(c)
	}()
	go func() {
		defer wg.Done()
		if _, err := copyFn(ch, c); err != nil {
			_ = ch.Close()
			_ = c.Close()
			return
		}
		_ = ch.CloseWrite()
	}()
	wg.Wait()
	_ = ch.Close()
	_ = c.Close()
}
