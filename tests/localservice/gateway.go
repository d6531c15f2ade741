package main

import (
	"bytes"
	"crypto/sha256"
	"encoding/hex"
	"encoding/json"
	"errors"
	"io"
	"net/http"
	"regexp"
	"strconv"
	"strings"
	"time"
)

const (
	configureTunnelOp = "QuillMothConfigureTunnel"
	getCertificateOp  = "GetCertificate"
)

var labelRE = regexp.MustCompile(`^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$`)

func writeJSON(w http.ResponseWriter, status int, v any) {
	w.Header().Set("Content-Type", "application/json")
	w.WriteHeader(status)
	_ = json.NewEncoder(w).Encode(v)
}

func (s *Service) handleGateway(w http.ResponseWriter, r *http.Request) {
	body, _ := io.ReadAll(io.LimitReader(r.Body, maxRequestBody))
	if off := s.faults.Get().GatewayClockOffsetS; off != 0 {
		w.Header().Set("Date", time.Now().Add(time.Duration(off)*time.Second).UTC().Format(http.TimeFormat))
	}
	status := s.gateway(w, r, body)
	s.rec.with(func(rc *Records) { rc.Gateway = capped(rc.Gateway, httpRecord(r, body, status)) })
}

// bearer returns the claims of the request's access token.
func (s *Service) bearer(r *http.Request) (tokenClaims, error) {
	h := r.Header.Get("Authorization")
	const prefix = "bearer "
	if len(h) <= len(prefix) || !strings.EqualFold(h[:len(prefix)], prefix) {
		return tokenClaims{}, errors.New("no bearer token")
	}
	return s.verifyAccessToken(strings.TrimSpace(h[len(prefix):]))
}

func (s *Service) gateway(w http.ResponseWriter, r *http.Request, body []byte) int {
	mode := s.faults.Get().GatewayMode
	reply := func(status int, v any) int {
		writeJSON(w, status, v)
		return status
	}
	if mode == "unauthorized" {
		return reply(http.StatusUnauthorized, map[string]string{"message": "Unauthorized"})
	}
	if mode == "unavailable" {
		return reply(http.StatusServiceUnavailable, map[string]string{"message": "Service Unavailable"})
	}
	op := strings.TrimPrefix(r.URL.Path, "/gw/")
	if op != configureTunnelOp && op != getCertificateOp {
		return reply(http.StatusNotFound, map[string]string{"message": "Not Found"})
	}
	if r.Method != http.MethodPost {
		return reply(http.StatusMethodNotAllowed, map[string]string{"message": "Method Not Allowed"})
	}
	claims, err := s.bearer(r)
	if err != nil {
		return reply(http.StatusUnauthorized, map[string]string{"message": "Unauthorized", "reason": err.Error()})
	}
	var answer any
	var malformed string
	switch op {
	case configureTunnelOp:
		var req struct {
			Expire         *int64  `json:"expire"`
			MaxConcurrent  *int64  `json:"maxConcurrent"`
			MaxConnections *int64  `json:"maxConnections"`
			AllowList      *string `json:"allowList"`
			AutoCert       *bool   `json:"autoCert"`
		}
		if err := decodeObject(body, &req); err != nil {
			return reply(http.StatusBadRequest, map[string]string{"message": "bad request body: " + err.Error()})
		}
		t := &Tunnel{UserID: claims.Sub, Created: time.Now()}
		if req.Expire != nil {
			t.Expire = *req.Expire
		}
		if req.MaxConcurrent != nil {
			t.MaxConcurrent = *req.MaxConcurrent
		}
		if req.MaxConnections != nil {
			t.MaxConnections = *req.MaxConnections
		}
		if req.AllowList != nil {
			t.AllowList = *req.AllowList
		}
		if req.AutoCert != nil {
			t.AutoCert = *req.AutoCert
		}
		if err := s.allocateTunnel(t); err != nil {
			return reply(http.StatusInternalServerError, map[string]string{"message": err.Error()})
		}
		answer = map[string]any{
			"tunnelId": t.TunnelID, "userId": t.UserID, "server": s.info.TunnelServer,
			"subdomain": t.Subdomain, "port": t.Port, "success": true,
		}
		malformed = `{"tunnelId":"` + t.TunnelID + `","port":` + strconv.Itoa(t.Port)
	case getCertificateOp:
		var req struct {
			Subdomain string `json:"subdomain"`
		}
		if err := decodeObject(body, &req); err != nil {
			return reply(http.StatusBadRequest, map[string]string{"message": "bad request body: " + err.Error()})
		}
		label := strings.TrimSuffix(strings.ToLower(req.Subdomain), "."+s.cfg.Domain)
		if !labelRE.MatchString(label) {
			return reply(http.StatusBadRequest, map[string]string{"message": "bad subdomain " + strconv.Quote(req.Subdomain)})
		}
		certPEM, keyPEM, err := s.ca.IssuePEM(label+"."+s.cfg.Domain, s.faults.Get().CertKeyType, s.getCertLifetime())
		if err != nil {
			return reply(http.StatusInternalServerError, map[string]string{"message": err.Error()})
		}
		answer = map[string]string{"certificate": string(certPEM), "private_key": string(keyPEM)}
		malformed = `{"certificate":"-----BEGIN CERTIFICATE-----`
	}
	switch mode {
	case "malformed":
		w.Header().Set("Content-Type", "application/json")
		w.WriteHeader(http.StatusOK)
		_, _ = io.WriteString(w, malformed)
		return http.StatusOK
	case "created":
		return reply(http.StatusCreated, answer)
	}
	return reply(http.StatusOK, answer)
}

// decodeObject requires body to be one JSON object.
func decodeObject(body []byte, v any) error {
	if !bytes.HasPrefix(bytes.TrimSpace(body), []byte("{")) {
		return errors.New("expected a JSON object")
	}
	return json.Unmarshal(body, v)
}

// userLabel is the public host name label of a user's tunnels: stable per user, as
// the hosted service keeps one subdomain per account, so certificates can be cached.
func userLabel(userID string) string {
	sum := sha256.Sum256([]byte("quillmoth-label:" + userID))
	return "t" + hex.EncodeToString(sum[:])[:9]
}

// allocateTunnel picks a port free for both TCP and UDP on the public
// host and registers the user id / tunnel id pair.
func (s *Service) allocateTunnel(t *Tunnel) error {
	port, err := s.allocatePort()
	if err != nil {
		return err
	}
	t.Port = port
	t.TunnelID = randomHex(16)
	t.Label = userLabel(t.UserID)
	t.Subdomain = t.Label + "." + s.cfg.Domain
	s.mu.Lock()
	s.tunnels = append(s.tunnels, t)
	s.pairs[TunnelPair{t.UserID, t.TunnelID}] = true
	s.mu.Unlock()
	return nil
}

func (s *Service) allocatePort() (int, error) {
	for i := 0; i < 50; i++ {
		port, err := reservePort(s.cfg.PublicHost)
		if err != nil {
			return 0, err
		}
		s.mu.Lock()
		used := s.usedPorts[port]
		s.usedPorts[port] = true
		s.mu.Unlock()
		if !used {
			return port, nil
		}
	}
	return 0, errors.New("no free public port")
}
