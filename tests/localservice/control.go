package main

import (
	"encoding/json"
	"io"
	"net"
	"net/http"
	"sort"
	"strconv"
	"strings"
	"time"
)

// controlHandler serves the plain-HTTP API tests use to inspect and steer
// the service. Every answer is JSON.
func (s *Service) controlHandler() http.Handler {
	mux := http.NewServeMux()
	get := func(path string, h func() any) {
		mux.HandleFunc(path, func(w http.ResponseWriter, r *http.Request) {
			if r.Method != http.MethodGet {
				writeJSON(w, http.StatusMethodNotAllowed, map[string]string{"error": "use GET"})
				return
			}
			writeJSON(w, http.StatusOK, h())
		})
	}
	post := func(path string, h func(body []byte) (any, error)) {
		mux.HandleFunc(path, func(w http.ResponseWriter, r *http.Request) {
			if r.Method != http.MethodPost {
				writeJSON(w, http.StatusMethodNotAllowed, map[string]string{"error": "use POST"})
				return
			}
			body, err := io.ReadAll(io.LimitReader(r.Body, maxRequestBody))
			if err != nil {
				writeJSON(w, http.StatusBadRequest, map[string]string{"error": err.Error()})
				return
			}
			v, err := h(body)
			if err != nil {
				writeJSON(w, http.StatusBadRequest, map[string]string{"error": err.Error()})
				return
			}
			writeJSON(w, http.StatusOK, v)
		})
	}

	get("/records", func() any { return s.rec.Snapshot() })
	post("/records/clear", func([]byte) (any, error) {
		s.rec.Clear()
		return map[string]bool{"ok": true}, nil
	})
	mux.HandleFunc("/fault", func(w http.ResponseWriter, r *http.Request) {
		switch r.Method {
		case http.MethodGet:
			writeJSON(w, http.StatusOK, s.faults.Get())
		case http.MethodPost:
			body, _ := io.ReadAll(io.LimitReader(r.Body, maxRequestBody))
			f, err := s.faults.Apply(body)
			if err != nil {
				writeJSON(w, http.StatusBadRequest, map[string]string{"error": err.Error()})
				return
			}
			s.log.Printf("fault switches: %+v", f)
			writeJSON(w, http.StatusOK, f)
		default:
			writeJSON(w, http.StatusMethodNotAllowed, map[string]string{"error": "use GET or POST"})
		}
	})
	get("/tunnels", func() any { return s.tunnelReport() })
	post("/users", func(body []byte) (any, error) {
		var u User
		if err := decodeStrict(body, &u); err != nil {
			return nil, err
		}
		if err := s.addUser(u); err != nil {
			return nil, err
		}
		u, _ = s.lookupUser(u.Name)
		return u, nil
	})
	lifetime := func(set func(time.Duration)) func([]byte) (any, error) {
		return func(body []byte) (any, error) {
			var req struct {
				Lifetime string `json:"lifetime"`
			}
			if err := decodeStrict(body, &req); err != nil {
				return nil, err
			}
			d, err := time.ParseDuration(req.Lifetime)
			if err != nil {
				return nil, err
			}
			set(d)
			return map[string]string{"lifetime": d.String()}, nil
		}
	}
	post("/token-lifetime", lifetime(func(d time.Duration) {
		s.mu.Lock()
		s.tokenLifetime = d
		s.mu.Unlock()
	}))
	post("/cert-lifetime", lifetime(func(d time.Duration) {
		s.mu.Lock()
		s.certLifetime = d
		s.mu.Unlock()
	}))
	post("/drop", func(body []byte) (any, error) {
		var req struct {
			What string `json:"what"`
		}
		if len(strings.TrimSpace(string(body))) > 0 {
			if err := decodeStrict(body, &req); err != nil {
				return nil, err
			}
		}
		switch req.What {
		case "", "all", "websocket", "raw":
		default:
			return nil, errString("what must be all, websocket or raw")
		}
		return map[string]int{"dropped": s.dropSessions(req.What)}, nil
	})
	get("/info", func() any { return s.info })
	post("/open", s.hostileOpen)
	post("/flood", s.hostileFlood)
	post("/udp-sources", s.hostileUDPSources)
	post("/udp-typedef", s.hostileUDPTypedef)
	mux.HandleFunc("/", func(w http.ResponseWriter, r *http.Request) {
		writeJSON(w, http.StatusNotFound, map[string]string{"error": "no such endpoint"})
	})
	return mux
}

type errString string

func (e errString) Error() string { return string(e) }

func decodeStrict(body []byte, v any) error {
	dec := json.NewDecoder(strings.NewReader(string(body)))
	dec.DisallowUnknownFields()
	return dec.Decode(v)
}

// TunnelReport is the answer of GET /tunnels.
type TunnelReport struct {
	Allocated []Tunnel       `json:"allocated"`
	Public    []PublicInfo   `json:"public"`
	Sessions  []SessionState `json:"sessions"`
}

// SessionState describes a live SSH connection.
type SessionState struct {
	ID   int    `json:"id"`
	Kind string `json:"kind"`
	User string `json:"user"`
}

func (s *Service) tunnelReport() TunnelReport {
	s.mu.Lock()
	defer s.mu.Unlock()
	rep := TunnelReport{Allocated: []Tunnel{}, Public: []PublicInfo{}, Sessions: []SessionState{}}
	for _, t := range s.tunnels {
		rep.Allocated = append(rep.Allocated, *t)
	}
	for _, pl := range s.publics {
		info := PublicInfo{Session: pl.owner.id, User: pl.owner.conn.User(), Proto: pl.proto, Addr: pl.addr, Target: pl.target}
		if _, port, err := net.SplitHostPort(pl.addr); err == nil {
			info.Port, _ = strconv.Atoi(port)
		}
		rep.Public = append(rep.Public, info)
	}
	sort.Slice(rep.Public, func(i, j int) bool { return rep.Public[i].Addr < rep.Public[j].Addr })
	for _, ss := range s.sessions {
		st := SessionState{ID: ss.id, Kind: ss.kind}
		ss.mu.Lock()
		if ss.conn != nil {
			st.User = ss.conn.User()
		}
		ss.mu.Unlock()
		rep.Sessions = append(rep.Sessions, st)
	}
	sort.Slice(rep.Sessions, func(i, j int) bool { return rep.Sessions[i].ID < rep.Sessions[j].ID })
	return rep
}
