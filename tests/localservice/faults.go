package main

import (
	"bytes"
	"encoding/json"
	"fmt"
	"sync"
	"time"
)

// Faults are the switches tests flip at run time through POST /fault.
// The zero value means "behave normally".
type Faults struct {
	// RefuseConfig, when non-empty, refuses every "config" request with
	// the reply text "config refused: <RefuseConfig>".
	RefuseConfig string `json:"refuse-config"`
	// PingReply replaces the "pong" answer to a client's "ping".
	PingReply string `json:"ping-reply"`
	// PingDelayMS holds each answer to a client's "ping" this long.
	PingDelayMS int `json:"ping-delay-ms"`
	// WSDropAfterMS drops each WebSocket opened afterwards this many
	// milliseconds after its upgrade (0 = never).
	WSDropAfterMS int `json:"ws-drop-after-ms"`
	// WSUpgradeDelayMS delays every WebSocket upgrade answer.
	WSUpgradeDelayMS int `json:"ws-upgrade-delay-ms"`
	// RejectChannels, when non-empty, rejects every channel the client
	// opens with reason 1 (administratively prohibited) and this text.
	RejectChannels string `json:"reject-channels"`
	// UDPAltType encodes UDP records with a struct whose fields are
	// declared Payload then Src, so the peer sees another gob type id and
	// field order. Applies to channels created afterwards.
	UDPAltType bool `json:"udp-alt-type"`
	// GatewayMode: "" normal, "unauthorized" (401 to every call),
	// "created" (201 with a correct body), "malformed" (200, invalid JSON),
	// "unavailable" (503 to every call).
	GatewayMode string `json:"gateway-mode"`
	// GatewayClockOffsetS shifts the Date header of every gateway answer by
	// this many seconds: a gateway whose clock is off.
	GatewayClockOffsetS int `json:"gateway-clock-offset-s"`
	// NewPasswordRequired answers USER_PASSWORD_AUTH with a
	// NEW_PASSWORD_REQUIRED challenge instead of tokens.
	NewPasswordRequired bool `json:"new-password-required"`
	// ServerPingMS makes the service send "ping" to every SSH client at
	// this interval (0 = never). Starts from -server-ping.
	ServerPingMS int `json:"server-ping-ms"`
	// CertKeyType selects the key of certificates issued by GetCertificate:
	// "" or "ecdsa" (PKCS#8 "PRIVATE KEY"), "rsa" (PKCS#1 "RSA PRIVATE KEY").
	CertKeyType string `json:"cert-key-type"`
	// Stall stops tunnel connections opened afterwards at a stage of their
	// start: "upgrade", "kexinit", "auth" or "config" (see stall.go); "now"
	// stops every live tunnel connection at once. Every POST that names
	// this switch releases the connections stalled so far.
	Stall string `json:"stall"`
	// IDPUnavailable answers 503 to every InitiateAuth.
	IDPUnavailable bool `json:"idp-unavailable"`
	// UDPReplySrc, when non-empty, is the Src of every answer the UDP exit
	// sends back on client-opened channels, instead of the true source.
	UDPReplySrc string `json:"udp-reply-src"`
	// IDPRedirect, when non-empty, answers every InitiateAuth with 307 and
	// this Location.
	IDPRedirect string `json:"idp-redirect"`
	// TunnelCert "untrusted" makes the tunnel listener present, in later
	// handshakes, a certificate of a CA that no client trusts ("" = the
	// service's own CA).
	TunnelCert string `json:"tunnel-cert"`
	// WSReadWhole makes WebSockets opened afterwards read each message
	// whole into memory before passing any of it on (see wsConn).
	// Starts from -ws-read-whole.
	WSReadWhole bool `json:"ws-read-whole"`
	// WSPlain serves WebSockets opened afterwards in the plain mode (see
	// plainmode.go). Starts from -ws-plain.
	WSPlain bool `json:"ws-plain"`
	// WSPlainOneWrite: the plain mode, each message's records sent in one write
	// (see plainmode.go). Starts from -ws-plain-one-write.
	WSPlainOneWrite bool `json:"ws-plain-one-write"`
}

var validGatewayModes = map[string]bool{"": true, "unauthorized": true, "created": true, "malformed": true, "unavailable": true}

// FaultState holds the current Faults and wakes waiters when they change.
type FaultState struct {
	mu      sync.Mutex
	f       Faults
	changed chan struct{}
	// stallRelease is closed, and replaced, whenever a POST names "stall".
	stallRelease chan struct{}
	// freezeLive stops every live tunnel connection until release is
	// closed; called under mu when "stall" is set to "now".
	freezeLive func(release <-chan struct{})
}

func newFaultState(initial Faults) *FaultState {
	return &FaultState{f: initial, changed: make(chan struct{}), stallRelease: make(chan struct{})}
}

// Stall returns the stall stage for a connection opened now and the
// channel closed when that stall ends. "now" concerns live connections
// only, so a new one gets no stage from it.
func (fs *FaultState) Stall() (string, <-chan struct{}) {
	fs.mu.Lock()
	defer fs.mu.Unlock()
	stage := fs.f.Stall
	if stage == stallNow {
		stage = ""
	}
	return stage, fs.stallRelease
}

// Get returns the current switches.
func (fs *FaultState) Get() Faults {
	fs.mu.Lock()
	defer fs.mu.Unlock()
	return fs.f
}

// Changed returns a channel closed at the next update.
func (fs *FaultState) Changed() <-chan struct{} {
	fs.mu.Lock()
	defer fs.mu.Unlock()
	return fs.changed
}

// Apply merges a JSON object of switches into the current state. Keys not
// present keep their value; unknown keys or bad values are an error and
// change nothing.
func (fs *FaultState) Apply(body []byte) (Faults, error) {
	fs.mu.Lock()
	defer fs.mu.Unlock()
	next := fs.f
	dec := json.NewDecoder(bytes.NewReader(body))
	dec.DisallowUnknownFields()
	if err := dec.Decode(&next); err != nil {
		return fs.f, fmt.Errorf("bad fault switches: %v", err)
	}
	if !validGatewayModes[next.GatewayMode] {
		return fs.f, fmt.Errorf("bad gateway-mode %q", next.GatewayMode)
	}
	if next.CertKeyType != "" && next.CertKeyType != "ecdsa" && next.CertKeyType != "rsa" {
		return fs.f, fmt.Errorf("bad cert-key-type %q", next.CertKeyType)
	}
	if next.WSDropAfterMS < 0 || next.WSUpgradeDelayMS < 0 || next.ServerPingMS < 0 || next.PingDelayMS < 0 {
		return fs.f, fmt.Errorf("negative durations are not allowed")
	}
	if next.TunnelCert != "" && next.TunnelCert != "untrusted" {
		return fs.f, fmt.Errorf("bad tunnel-cert %q (untrusted or empty)", next.TunnelCert)
	}
	if !validStalls[next.Stall] {
		return fs.f, fmt.Errorf("bad stall %q (upgrade, kexinit, auth, config or now)", next.Stall)
	}
	var named map[string]json.RawMessage
	_ = json.Unmarshal(body, &named)
	if _, ok := named["stall"]; ok {
		// Freeze first, release then: a connection stalled so far stays
		// stopped when the switch becomes "now".
		old := fs.stallRelease
		fs.stallRelease = make(chan struct{})
		if next.Stall == stallNow && fs.freezeLive != nil {
			fs.freezeLive(fs.stallRelease)
		}
		close(old)
	}
	fs.f = next
	close(fs.changed)
	fs.changed = make(chan struct{})
	return fs.f, nil
}

func ms(n int) time.Duration { return time.Duration(n) * time.Millisecond }

// GetWithChanged returns the current switches and a channel closed at the
// next update, read together.
func (fs *FaultState) GetWithChanged() (Faults, <-chan struct{}) {
	fs.mu.Lock()
	defer fs.mu.Unlock()
	return fs.f, fs.changed
}
