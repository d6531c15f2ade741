package main

// Hostile modes of the tunnel server, driven by the control API: floods of
// channel opens, a peer that stops reading while it makes the client answer,
// UDP records naming many sources, and gob type definitions no sane peer
// sends. Each acts on the newest live tunnel connection.

import (
	"encoding/base64"
	"errors"
	"fmt"
	"io"
	"reflect"
	"strconv"
	"sync"
	"sync/atomic"
	"time"
	"unsafe"

	"golang.org/x/crypto/ssh"
)

const (
	// Opens of one /open call in flight at once.
	maxOpensInFlight = 512
	// Default bounds of the hostile calls.
	defaultOpenTimeout  = 120 * time.Second
	defaultFloodTimeout = 60 * time.Second
	defaultUDPTimeout   = 120 * time.Second
	// /udp-typedef waits this long for the client to close the channel.
	defaultTypedefWait = 10 * time.Second
	// What "fill" writes into one channel at most, and into all channels of
	// one call: a client that grants huge windows is not fed gigabytes.
	defaultFillLimit = 1 << 20
	maxFillTotal     = 256 << 20
	// Between the end of a flood and the client's answer to it, the service
	// keeps writing small requests: a peer that closed its socket answers
	// them with a reset, which is how its close shows while reads are held.
	floodProbeEvery = 50 * time.Millisecond
	floodRequest    = "hostile-flood"
)

// newestTunnelSession is the live WebSocket session that started last.
func (s *Service) newestTunnelSession() (*session, error) {
	s.mu.Lock()
	defer s.mu.Unlock()
	var best *session
	for _, ss := range s.sessions {
		if ss.kind != "tunnel" {
			continue
		}
		ss.mu.Lock()
		live := ss.conn != nil && !ss.closed
		ss.mu.Unlock()
		if live && (best == nil || ss.id > best.id) {
			best = ss
		}
	}
	if best == nil {
		return nil, errors.New("no live tunnel connection")
	}
	return best, nil
}

func timeoutOr(ms int, def time.Duration) time.Duration {
	if ms > 0 {
		return time.Duration(ms) * time.Millisecond
	}
	return def
}

// --- POST /open -------------------------------------------------------------

type openRequest struct {
	Target       string `json:"target"`
	TargetBase64 string `json:"target_base64"` // raw bytes, for targets JSON text cannot carry
	Count        int    `json:"count"`
	Fill         bool   `json:"fill"`
	FillLimit    int    `json:"fill_limit"`
	HoldMS       int    `json:"hold_ms"`
	TimeoutMS    int    `json:"timeout_ms"`
}

// OpenResult is the answer of POST /open.
type OpenResult struct {
	Accepted int            `json:"accepted"`
	Rejected map[string]int `json:"rejected"` // reason code -> count
	Messages map[string]int `json:"messages"` // rejection description -> count
	Errors   int            `json:"errors"`   // opens that ended without an answer
	Filled   int64          `json:"filled_bytes"`
	// FillErrors counts accepted channels whose window could not be read.
	FillErrors int     `json:"fill_errors"`
	TimedOut   bool    `json:"timed_out"`
	Seconds    float64 `json:"seconds"`
}

// remoteWindow reads how many bytes ch may send now. x/crypto keeps it
// unexported; the field is read under the window's own lock.
func remoteWindow(ch ssh.Channel) (uint32, error) {
	v := reflect.ValueOf(ch)
	if v.Kind() != reflect.Pointer || v.Elem().Kind() != reflect.Struct {
		return 0, fmt.Errorf("channel of unexpected type %T", ch)
	}
	w := v.Elem().FieldByName("remoteWin")
	if !w.IsValid() || w.Kind() != reflect.Struct {
		return 0, errors.New("x/crypto channel without remoteWin")
	}
	cond, win := w.FieldByName("Cond"), w.FieldByName("win")
	if !cond.IsValid() || cond.Type() != reflect.TypeOf((*sync.Cond)(nil)) || !win.IsValid() || win.Kind() != reflect.Uint32 {
		return 0, errors.New("x/crypto window of unexpected shape")
	}
	c := (*sync.Cond)(cond.UnsafePointer())
	c.L.Lock()
	defer c.L.Unlock()
	return uint32(win.Uint()), nil
}

func (s *Service) hostileOpen(body []byte) (any, error) {
	var req openRequest
	if err := decodeStrict(body, &req); err != nil {
		return nil, err
	}
	target := []byte(req.Target)
	if req.TargetBase64 != "" {
		b, err := base64.StdEncoding.DecodeString(req.TargetBase64)
		if err != nil {
			return nil, fmt.Errorf("target_base64: %v", err)
		}
		target = b
	}
	if req.Count == 0 {
		req.Count = 1
	}
	if req.Count < 0 || req.HoldMS < 0 || req.FillLimit < 0 || req.TimeoutMS < 0 {
		return nil, errors.New("count, fill_limit, hold_ms and timeout_ms cannot be negative")
	}
	fillLimit := req.FillLimit
	if fillLimit == 0 {
		fillLimit = defaultFillLimit
	}
	ss, err := s.newestTunnelSession()
	if err != nil {
		return nil, err
	}
	start := time.Now()
	res := OpenResult{Rejected: map[string]int{}, Messages: map[string]int{}}
	var (
		mu       sync.Mutex
		stopped  bool
		filled   int64 // reserved by fills, under mu
		wg       sync.WaitGroup
		slots    = make(chan struct{}, maxOpensInFlight)
		zeros    = make([]byte, fillLimit)
		expired  = make(chan struct{})
		finished = make(chan struct{})
	)
	timer := time.AfterFunc(timeoutOr(req.TimeoutMS, defaultOpenTimeout), func() { close(expired) })
	defer timer.Stop()
	hold := ms(req.HoldMS)
	open := func() {
		defer wg.Done()
		defer func() { <-slots }()
		ch, reqs, err := ss.conn.OpenChannel(tunnelChannelType, target)
		if err != nil {
			var oce *ssh.OpenChannelError
			mu.Lock()
			if errors.As(err, &oce) {
				res.Rejected[strconv.Itoa(int(oce.Reason))]++
				res.Messages[oce.Message]++
			} else {
				res.Errors++
			}
			mu.Unlock()
			return
		}
		go ssh.DiscardRequests(reqs)
		mu.Lock()
		res.Accepted++
		late := stopped
		n := 0
		if req.Fill && !late {
			if w, werr := remoteWindow(ch); werr == nil {
				n = int(w)
				if n > fillLimit {
					n = fillLimit
				}
				if filled+int64(n) > maxFillTotal {
					n = 0
				}
				filled += int64(n)
			} else {
				res.FillErrors++
			}
		}
		mu.Unlock()
		if late {
			_ = ch.Close()
			return
		}
		if n > 0 {
			if _, err := ch.Write(zeros[:n]); err != nil {
				mu.Lock()
				filled -= int64(n)
				mu.Unlock()
			}
		}
		if hold > 0 {
			time.AfterFunc(hold, func() { _ = ch.Close() })
		} else {
			_ = ch.Close()
		}
	}
	go func() {
		defer close(finished)
		for i := 0; i < req.Count; i++ {
			select {
			case slots <- struct{}{}:
			case <-expired:
				mu.Lock()
				stopped = true
				mu.Unlock()
				return
			}
			mu.Lock()
			halt := stopped
			mu.Unlock()
			if halt {
				<-slots
				return
			}
			wg.Add(1)
			go open()
		}
		wg.Wait()
	}()
	select {
	case <-finished:
	case <-expired:
	}
	mu.Lock()
	defer mu.Unlock()
	select {
	case <-finished:
	default:
		stopped = true
		res.TimedOut = true
	}
	res.Filled = filled
	res.Seconds = time.Since(start).Seconds()
	out := res
	out.Rejected, out.Messages = map[string]int{}, map[string]int{}
	for k, v := range res.Rejected {
		out.Rejected[k] = v
	}
	for k, v := range res.Messages {
		out.Messages[k] = v
	}
	return out, nil
}

// --- POST /flood ------------------------------------------------------------

// handshakeWritePacket is x/crypto's (*handshakeTransport).writePacket: it
// sends one SSH message as the library would, without waiting for any
// answer. The exported API holds one lock across each want-reply global
// request and its reply, so it cannot send a second one while the first
// is unanswered, and this peer never reads the answers.
//
//go:linkname handshakeWritePacket golang.org/x/crypto/ssh.(*handshakeTransport).writePacket
func handshakeWritePacket(t unsafe.Pointer, p []byte) error

// globalRequestMsg has the layout of SSH_MSG_GLOBAL_REQUEST for ssh.Marshal.
type globalRequestMsg struct {
	Type      string `sshtype:"80"`
	WantReply bool
	Data      []byte `ssh:"rest"`
}

// transportOf returns the handshake transport under a server connection.
func transportOf(c *ssh.ServerConn) (unsafe.Pointer, error) {
	v := reflect.ValueOf(c.Conn)
	if v.Kind() != reflect.Pointer || v.Elem().Kind() != reflect.Struct {
		return nil, fmt.Errorf("connection of unexpected type %T", c.Conn)
	}
	f := v.Elem().FieldByName("transport")
	if !f.IsValid() || f.Kind() != reflect.Pointer || f.Type().Elem().Name() != "handshakeTransport" || f.IsNil() {
		return nil, errors.New("x/crypto connection without a handshake transport")
	}
	return f.UnsafePointer(), nil
}

type floodRequestBody struct {
	Requests  int `json:"requests"`
	TimeoutMS int `json:"timeout_ms"`
}

// FloodResult is the answer of POST /flood.
type FloodResult struct {
	ClosedByClient bool    `json:"closed_by_client"`
	Seconds        float64 `json:"seconds"`
	Sent           int     `json:"sent"`
	Error          string  `json:"error,omitempty"`
}

// hostileFlood stops reading the newest tunnel connection, then sends want-reply
// global requests of a type nobody knows, so that every one asks the client
// for an answer nobody reads. It reports whether the client closed the
// connection within the bound; either way the connection is dropped after.
func (s *Service) hostileFlood(body []byte) (any, error) {
	var req floodRequestBody
	if err := decodeStrict(body, &req); err != nil {
		return nil, err
	}
	if req.Requests <= 0 || req.TimeoutMS < 0 {
		return nil, errors.New("requests must be positive and timeout_ms not negative")
	}
	ss, err := s.newestTunnelSession()
	if err != nil {
		return nil, err
	}
	if ss.gate == nil {
		return nil, errors.New("the connection has no read gate")
	}
	tr, err := transportOf(ss.conn)
	if err != nil {
		return nil, err
	}
	request := ssh.Marshal(&globalRequestMsg{Type: floodRequest, WantReply: true})
	probe := ssh.Marshal(&globalRequestMsg{Type: floodRequest + "-probe"})
	s.log.Printf("session %d: flood of %d requests, reads held", ss.id, req.Requests)
	ss.gate.holdReads()
	start := time.Now()

	var sent atomic.Int64
	stop := make(chan struct{})
	writeErr := make(chan error, 1)
	go func() {
		// writePacket may keep the slice it is given: a fresh one each time.
		send := func(msg []byte) error { return handshakeWritePacket(tr, append([]byte(nil), msg...)) }
		for i := 0; i < req.Requests; i++ {
			if err := send(request); err != nil {
				writeErr <- err
				return
			}
			sent.Add(1)
			select {
			case <-stop:
				writeErr <- nil
				return
			default:
			}
		}
		t := time.NewTicker(floodProbeEvery)
		defer t.Stop()
		for {
			select {
			case <-stop:
				writeErr <- nil
				return
			case <-t.C:
				if err := send(probe); err != nil {
					writeErr <- err
					return
				}
			}
		}
	}()
	res := FloodResult{}
	timer := time.NewTimer(timeoutOr(req.TimeoutMS, defaultFloodTimeout))
	defer timer.Stop()
	writerDone := false
	select {
	case err := <-writeErr:
		// The service closes nothing before the bound: a failed write means
		// the client has gone.
		writerDone = true
		res.ClosedByClient = true
		res.Error = err.Error()
	case <-ss.done:
		res.ClosedByClient = true
	case <-timer.C:
	}
	res.Seconds = time.Since(start).Seconds()
	close(stop)
	ss.drop()
	if !writerDone {
		<-writeErr
	}
	res.Sent = int(sent.Load())
	s.log.Printf("session %d: flood ended after %.1f s, %d requests sent, closed by client: %v",
		ss.id, res.Seconds, res.Sent, res.ClosedByClient)
	return res, nil
}

// --- POST /udp-sources and /udp-typedef -------------------------------------

type udpSourcesRequest struct {
	Target    string `json:"target"`
	Sources   int    `json:"sources"`
	TimeoutMS int    `json:"timeout_ms"`
}

// sourceText is the distinct Src of record i: 10.a.b.c:5000.
func sourceText(i int) string {
	return fmt.Sprintf("10.%d.%d.%d:5000", byte(i>>16), byte(i>>8), byte(i))
}

// hostileUDPSources sends one record per invented source on one channel.
func (s *Service) hostileUDPSources(body []byte) (any, error) {
	var req udpSourcesRequest
	if err := decodeStrict(body, &req); err != nil {
		return nil, err
	}
	if req.Sources <= 0 || req.Sources > 1<<24 || req.TimeoutMS < 0 {
		return nil, errors.New("sources must be 1 to 16777216 and timeout_ms not negative")
	}
	ss, err := s.newestTunnelSession()
	if err != nil {
		return nil, err
	}
	ch, reqs, err := ss.openChannel(tunnelChannelType, []byte(req.Target))
	if err != nil {
		return map[string]any{"accepted": false, "sent": 0, "error": err.Error()}, nil
	}
	go ssh.DiscardRequests(reqs)
	go func() { _, _ = io.Copy(io.Discard, ch) }() // answers, if the target gives any
	var sent atomic.Int64
	done := make(chan error, 1)
	go func() {
		w := newRecordWriter(ch, false)
		payload := []byte("hostile")
		for i := 0; i < req.Sources; i++ {
			if err := w.write(sourceText(i), payload); err != nil {
				done <- err
				return
			}
			sent.Add(1)
		}
		done <- nil
	}()
	timer := time.NewTimer(timeoutOr(req.TimeoutMS, defaultUDPTimeout))
	defer timer.Stop()
	ans := map[string]any{"accepted": true}
	select {
	case err := <-done:
		if err != nil {
			ans["error"] = err.Error()
		}
	case <-timer.C:
		ans["timed_out"] = true
	}
	_ = ch.Close() // also ends a write blocked on the window
	ans["sent"] = sent.Load()
	return ans, nil
}

// gobField is one field of a struct type definition.
type gobField struct {
	Name string
	ID   int // gob type id (string 6, []byte 5, ...)
}

func gobUint(out []byte, u uint64) []byte {
	if u < 128 {
		return append(out, byte(u))
	}
	var b [8]byte
	n := 0
	for v := u; v > 0; v >>= 8 {
		n++
	}
	for i := 0; i < n; i++ {
		b[i] = byte(u >> (8 * (n - 1 - i)))
	}
	return append(append(out, byte(256-n)), b[:n]...)
}

func gobInt(out []byte, i int64) []byte {
	if i < 0 {
		return gobUint(out, uint64(^i)<<1|1)
	}
	return gobUint(out, uint64(i)<<1)
}

func gobText(out []byte, s string) []byte { return append(gobUint(out, uint64(len(s))), s...) }

// gobTypeDefinition is the message that defines struct type id named name
// with the given fields, as gob's encoder writes it before the first value:
// length, -id, then wireType{StructT: &structType{CommonType{Name, Id},
// Field: []*fieldType{{Name, Id}...}}}. Zero fields of a struct are left
// out, as gob does (so an empty field name is not on the wire at all).
func gobTypeDefinition(id int, name string, fields []gobField) []byte {
	body := gobInt(nil, -int64(id))
	body = append(body, 3) // wireType field 2: StructT
	body = append(body, 1) // structType field 0: CommonType
	if name != "" {
		body = gobText(append(body, 1), name) // CommonType.Name
		body = gobInt(append(body, 1), int64(id))
	} else {
		body = gobInt(append(body, 2), int64(id))
	}
	body = append(body, 0) // end of CommonType
	body = append(body, 1) // structType field 1: Field
	body = gobUint(body, uint64(len(fields)))
	for _, f := range fields {
		delta := byte(1)
		if f.Name != "" {
			body = gobText(append(body, 1), f.Name)
		} else {
			delta = 2
		}
		if f.ID != 0 {
			body = gobInt(append(body, delta), int64(f.ID))
		}
		body = append(body, 0)
	}
	body = append(body, 0, 0) // end of structType, end of wireType
	return append(gobUint(nil, uint64(len(body))), body...)
}

type udpTypedefRequest struct {
	Target    string `json:"target"`
	Fields    int    `json:"fields"`
	TimeoutMS int    `json:"timeout_ms"`
}

// hostileUDPTypedef opens a UDP channel and defines the first record type as
// a struct of Fields string fields without names, then waits for the client
// to close the channel.
func (s *Service) hostileUDPTypedef(body []byte) (any, error) {
	var req udpTypedefRequest
	if err := decodeStrict(body, &req); err != nil {
		return nil, err
	}
	if req.Fields < 0 || req.Fields > 1<<20 || req.TimeoutMS < 0 {
		return nil, errors.New("fields must be 0 to 1048576 and timeout_ms not negative")
	}
	ss, err := s.newestTunnelSession()
	if err != nil {
		return nil, err
	}
	ch, reqs, err := ss.openChannel(tunnelChannelType, []byte(req.Target))
	if err != nil {
		return map[string]any{"accepted": false, "closed_by_client": false, "error": err.Error()}, nil
	}
	defer ch.Close()
	go func() { _, _ = io.Copy(io.Discard, ch) }()
	fields := make([]gobField, req.Fields)
	for i := range fields {
		fields[i].ID = 6 // string
	}
	def := gobTypeDefinition(65, "udpPacket", fields)
	ans := map[string]any{"accepted": true, "definition_bytes": len(def)}
	wrote := make(chan error, 1)
	go func() { _, err := ch.Write(def); wrote <- err }()
	// x/crypto closes the requests of a channel once the peer closed it, or
	// once the whole connection ended.
	timer := time.NewTimer(timeoutOr(req.TimeoutMS, defaultTypedefWait))
	defer timer.Stop()
	closed := false
	func() {
		for {
			select {
			case r, ok := <-reqs:
				if !ok {
					closed = true
					return
				}
				if r.WantReply {
					_ = r.Reply(false, nil)
				}
			case <-timer.C:
				return
			}
		}
	}()
	ans["closed_by_client"] = closed
	ans["connection_closed"] = ss.isClosed()
	_ = ch.Close()
	if err := <-wrote; err != nil && !closed {
		ans["error"] = err.Error()
	}
	return ans, nil
}
