package main

import (
	"encoding/base64"
	"net/http"
	"sync"
	"time"
)

// maxRecordsPerList bounds each list kept by the recorder; the oldest
// entries are dropped first.
const maxRecordsPerList = 5000

// WSRecord describes one accepted WebSocket upgrade on the tunnel port.
type WSRecord struct {
	ID          int                 `json:"id"`
	Time        time.Time           `json:"time"`
	RemoteAddr  string              `json:"remote_addr"`
	Path        string              `json:"path"`
	Headers     map[string][]string `json:"headers"`
	Subprotocol string              `json:"subprotocol"`
	ClientCert  string              `json:"client_cert,omitempty"` // subject CN of a presented client certificate
}

// SessionRecord describes one SSH connection (over WebSocket or raw TCP).
type SessionRecord struct {
	ID            int        `json:"id"`
	Kind          string     `json:"kind"` // "tunnel" or "raw"
	WebSocketID   int        `json:"websocket_id,omitempty"`
	User          string     `json:"user"`
	ClientVersion string     `json:"client_version"`
	RemoteAddr    string     `json:"remote_addr"`
	Start         time.Time  `json:"start"`
	End           *time.Time `json:"end,omitempty"`
	EndReason     string     `json:"end_reason,omitempty"`
}

// ConfigRecord is one "config" global request.
type ConfigRecord struct {
	Session  int    `json:"session"`
	User     string `json:"user"`
	Base64   string `json:"payload_base64"`
	Text     string `json:"payload"`
	Accepted bool   `json:"accepted"`
	Reply    string `json:"reply"`
}

// RequestRecord is any global request received from a client.
type RequestRecord struct {
	Session   int    `json:"session"`
	Type      string `json:"type"`
	WantReply bool   `json:"want_reply"`
	Base64    string `json:"payload_base64"`
}

// PingRecord is the client's answer to a "ping" sent by the service.
type PingRecord struct {
	Session int    `json:"session"`
	OK      bool   `json:"ok"`
	Payload string `json:"payload"`
	Base64  string `json:"payload_base64"`
	Error   string `json:"error,omitempty"`
}

// ChannelRecord is one channel open, in either direction.
type ChannelRecord struct {
	Session   int    `json:"session"`
	Direction string `json:"direction"` // "to-client" (opened by the service) or "from-client"
	Type      string `json:"type"`
	Extra     string `json:"extra"`
	Accepted  bool   `json:"accepted"`
	Reason    uint32 `json:"reason,omitempty"`
	Message   string `json:"message,omitempty"`
}

// AuthRecord is one SSH password attempt.
type AuthRecord struct {
	Kind     string `json:"kind"`
	User     string `json:"user"`
	Accepted bool   `json:"accepted"`
}

// HTTPRecord is one request to the identity provider, gateway or sign-up page.
type HTTPRecord struct {
	Time       time.Time           `json:"time"`
	Method     string              `json:"method"`
	Path       string              `json:"path"`
	RawQuery   string              `json:"query,omitempty"`
	Headers    map[string][]string `json:"headers"`
	Body       string              `json:"body"`
	BodyBase64 string              `json:"body_base64"`
	Status     int                 `json:"status"`
}

// Counts summarises SSH connections since the last clear.
type Counts struct {
	TunnelSessions int `json:"tunnel"`
	RawSessions    int `json:"raw"`
	ActiveTunnel   int `json:"active_tunnel"`
	ActiveRaw      int `json:"active_raw"`
	WebSockets     int `json:"websockets"`
	WSRefused      int `json:"websockets_refused"`
}

// Records is everything the control API reports under GET /records.
type Records struct {
	Counts         Counts          `json:"ssh_connections"`
	WebSockets     []WSRecord      `json:"websockets"`
	Sessions       []SessionRecord `json:"sessions"`
	Auth           []AuthRecord    `json:"auth"`
	Configs        []ConfigRecord  `json:"configs"`
	Requests       []RequestRecord `json:"global_requests"`
	PingReplies    []PingRecord    `json:"ping_replies"`
	Channels       []ChannelRecord `json:"channels"`
	Rejections     []ChannelRecord `json:"channel_rejections"`
	Gateway        []HTTPRecord    `json:"gateway"`
	IDP            []HTTPRecord    `json:"idp"`
	Signup         []HTTPRecord    `json:"signup"`
	UnknownUDPDest []string        `json:"udp_unknown_destinations"`
	// UDPReplySrcAnswers counts answers sent with the udp-reply-src switch's Src.
	UDPReplySrcAnswers int `json:"udp_reply_src_answers"`
	// LargestWindow is the most window the client granted one public connection's
	// channel at once (bytes the service could still send), over all channels.
	LargestWindow uint32 `json:"largest_window_granted"`
}

// Recorder keeps Records behind a mutex.
type Recorder struct {
	mu sync.Mutex
	r  Records
}

func capped[T any](list []T, v T) []T {
	list = append(list, v)
	if len(list) > maxRecordsPerList {
		list = append(list[:0:0], list[len(list)-maxRecordsPerList:]...)
	}
	return list
}

func (rc *Recorder) with(f func(r *Records)) {
	rc.mu.Lock()
	defer rc.mu.Unlock()
	f(&rc.r)
}

// Snapshot returns a deep enough copy for JSON encoding.
func (rc *Recorder) Snapshot() Records {
	rc.mu.Lock()
	defer rc.mu.Unlock()
	out := rc.r
	out.WebSockets = append([]WSRecord{}, rc.r.WebSockets...)
	out.Sessions = append([]SessionRecord{}, rc.r.Sessions...)
	out.Auth = append([]AuthRecord{}, rc.r.Auth...)
	out.Configs = append([]ConfigRecord{}, rc.r.Configs...)
	out.Requests = append([]RequestRecord{}, rc.r.Requests...)
	out.PingReplies = append([]PingRecord{}, rc.r.PingReplies...)
	out.Channels = append([]ChannelRecord{}, rc.r.Channels...)
	out.Rejections = append([]ChannelRecord{}, rc.r.Rejections...)
	out.Gateway = append([]HTTPRecord{}, rc.r.Gateway...)
	out.IDP = append([]HTTPRecord{}, rc.r.IDP...)
	out.Signup = append([]HTTPRecord{}, rc.r.Signup...)
	out.UnknownUDPDest = append([]string{}, rc.r.UnknownUDPDest...)
	return out
}

// Clear forgets all records; counts of active connections are kept.
func (rc *Recorder) Clear() {
	rc.mu.Lock()
	defer rc.mu.Unlock()
	rc.r = Records{Counts: Counts{ActiveTunnel: rc.r.Counts.ActiveTunnel, ActiveRaw: rc.r.Counts.ActiveRaw}}
}

func (rc *Recorder) channel(c ChannelRecord) {
	rc.with(func(r *Records) {
		r.Channels = capped(r.Channels, c)
		if !c.Accepted {
			r.Rejections = capped(r.Rejections, c)
		}
	})
}

func (rc *Recorder) ping(session int, ok bool, payload []byte, err error) {
	p := PingRecord{Session: session, OK: ok, Payload: string(payload), Base64: base64.StdEncoding.EncodeToString(payload)}
	if err != nil {
		p.Error = err.Error()
	}
	rc.with(func(r *Records) { r.PingReplies = capped(r.PingReplies, p) })
}

func httpRecord(req *http.Request, body []byte, status int) HTTPRecord {
	return HTTPRecord{
		Time:       time.Now(),
		Method:     req.Method,
		Path:       req.URL.Path,
		RawQuery:   req.URL.RawQuery,
		Headers:    req.Header.Clone(),
		Body:       string(body),
		BodyBase64: base64.StdEncoding.EncodeToString(body),
		Status:     status,
	}
}
