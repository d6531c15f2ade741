package main

import (
	"context"
	"crypto/ecdsa"
	"crypto/ed25519"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/rsa"
	"crypto/sha256"
	"crypto/tls"
	"encoding/json"
	"errors"
	"fmt"
	"log"
	"net"
	"net/http"
	"os"
	"path/filepath"
	"strings"
	"sync"
	"time"

	"golang.org/x/crypto/ssh"
)

// User is an account of the identity provider.
type User struct {
	Name     string `json:"name"`
	Password string `json:"password"`
	Email    string `json:"email"`
	Sub      string `json:"sub"`
}

// TunnelPair is a user id / tunnel id pair the tunnel server accepts as
// SSH user / password.
type TunnelPair struct {
	UserID   string
	TunnelID string
}

// Config is the command line of the service.
type Config struct {
	StateDir      string
	CloudAddr     string
	TunnelAddr    string
	SSHAddr       string
	ControlAddr   string
	PublicHost    string
	Users         []User
	Tunnels       []TunnelPair
	Domain        string
	TokenLifetime time.Duration
	CertLifetime  time.Duration
	RekeyBytes    uint64
	ServerPing    time.Duration
	HostKeyType   string
	ClientID      string
	Ciphers       []string
	KeyExchanges  []string
	MACs          []string
	WSReadWhole   bool
	WSPlain       bool
	TLSNoTickets  bool // refuse session resumption: no tickets issued, none accepted
	TLS12         bool // TLS 1.2 at most, where a resumed session saves a round trip
	// The plain mode, a message's records in one socket write.
	WSPlainOneWrite bool
	Logger          *log.Logger
}

func defaultConfig() Config {
	return Config{
		CloudAddr:     "127.0.0.1:0",
		TunnelAddr:    "127.0.0.1:0",
		SSHAddr:       "127.0.0.1:0",
		ControlAddr:   "127.0.0.1:0",
		PublicHost:    "127.0.0.1",
		Domain:        "quillmoth.test",
		TokenLifetime: time.Hour,
		CertLifetime:  720 * time.Hour,
		HostKeyType:   "ed25519",
		ClientID:      "quillmoth-local-client",
	}
}

// Info is what the service writes to DIR/service.json.
type Info struct {
	CloudURL     string `json:"cloud_url"`
	GatewayURL   string `json:"gateway_url"`
	IDPURL       string `json:"idp_url"`
	SignupURL    string `json:"signup_url"`
	TunnelServer string `json:"tunnel_server"`
	TunnelURL    string `json:"tunnel_url"`
	SSHAddr      string `json:"ssh_addr"`
	ControlURL   string `json:"control_url"`
	CAFile       string `json:"ca_file"`
	HostKeyFile  string `json:"host_key_file"`
	Domain       string `json:"domain"`
	PID          int    `json:"pid"`
}

// Tunnel is one allocation made by the gateway.
type Tunnel struct {
	TunnelID       string    `json:"tunnelId"`
	UserID         string    `json:"userId"`
	Label          string    `json:"label"`
	Subdomain      string    `json:"subdomain"`
	Port           int       `json:"port"`
	Created        time.Time `json:"created"`
	Expire         int64     `json:"expire"`
	MaxConcurrent  int64     `json:"maxConcurrent"`
	MaxConnections int64     `json:"maxConnections"`
	AllowList      string    `json:"allowList"`
	AutoCert       bool      `json:"autoCert"`
}

// Service runs every role of the local stand-in.
type Service struct {
	cfg    Config
	log    *log.Logger
	rec    Recorder
	faults *FaultState

	ca      *CA
	tlsCert tls.Certificate
	// untrustedCert is issued by a CA of its own that no client trusts; the
	// tunnel listener presents it while the "tunnel-cert" switch says so.
	untrustedCert tls.Certificate
	tunnelAddr    string
	hostKey       ssh.Signer
	rand          *randPool // random bytes of the SSH connections
	jwtKey        *rsa.PrivateKey
	jwtKid        string

	mu            sync.Mutex
	users         map[string]*User
	pairs         map[TunnelPair]bool
	tunnels       []*Tunnel
	usedPorts     map[int]bool
	refresh       map[string]string // refresh token -> user name
	tokenLifetime time.Duration
	certLifetime  time.Duration
	sessions      map[int]*session
	publics       map[string]*publicListener
	nextSession   int
	nextWS        int

	listeners []net.Listener
	servers   []*http.Server
	info      Info
	done      chan struct{}
	wg        sync.WaitGroup
	closeOnce sync.Once
}

// New prepares the keys and state; Start opens the listeners.
func New(cfg Config) (*Service, error) {
	if cfg.StateDir == "" {
		return nil, errors.New("a state directory is required")
	}
	if cfg.Logger == nil {
		cfg.Logger = log.New(os.Stderr, "localservice: ", log.LstdFlags|log.Lmicroseconds)
	}
	if cfg.PublicHost == "" {
		cfg.PublicHost = "127.0.0.1"
	}
	s := &Service{
		cfg:           cfg,
		log:           cfg.Logger,
		faults:        newFaultState(Faults{ServerPingMS: int(cfg.ServerPing / time.Millisecond), WSReadWhole: cfg.WSReadWhole, WSPlain: cfg.WSPlain, WSPlainOneWrite: cfg.WSPlainOneWrite}),
		users:         map[string]*User{},
		pairs:         map[TunnelPair]bool{},
		usedPorts:     map[int]bool{},
		refresh:       map[string]string{},
		tokenLifetime: cfg.TokenLifetime,
		certLifetime:  cfg.CertLifetime,
		sessions:      map[int]*session{},
		publics:       map[string]*publicListener{},
		rand:          newRandPool(),
		done:          make(chan struct{}),
	}
	s.faults.freezeLive = s.freezeLive
	for _, u := range cfg.Users {
		if err := s.addUser(u); err != nil {
			return nil, err
		}
	}
	for _, p := range cfg.Tunnels {
		s.pairs[p] = true
	}
	var err error
	if s.ca, err = newCA(); err != nil {
		return nil, err
	}
	if s.tlsCert, err = s.ca.ServerTLS(); err != nil {
		return nil, err
	}
	other, err := newCA()
	if err != nil {
		return nil, err
	}
	if s.untrustedCert, err = other.ServerTLS(); err != nil {
		return nil, err
	}
	if s.hostKey, err = makeHostKey(cfg.HostKeyType); err != nil {
		return nil, err
	}
	if s.jwtKey, err = rsa.GenerateKey(rand.Reader, 2048); err != nil {
		return nil, err
	}
	s.jwtKid = randomHex(8)
	return s, nil
}

func makeHostKey(kind string) (ssh.Signer, error) {
	switch kind {
	case "", "ed25519":
		_, k, err := ed25519.GenerateKey(rand.Reader)
		if err != nil {
			return nil, err
		}
		return ssh.NewSignerFromKey(k)
	case "rsa":
		k, err := rsa.GenerateKey(rand.Reader, 2048)
		if err != nil {
			return nil, err
		}
		return ssh.NewSignerFromKey(k)
	case "ecdsa":
		k, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
		if err != nil {
			return nil, err
		}
		return ssh.NewSignerFromKey(k)
	}
	return nil, fmt.Errorf("unknown host key type %q (ed25519, rsa or ecdsa)", kind)
}

// userSub derives a stable UUID-shaped subject from the user name.
func userSub(name string) string {
	h := sha256.Sum256([]byte("quillmoth-sub:" + name))
	h[6] = h[6]&0x0f | 0x40
	h[8] = h[8]&0x3f | 0x80
	return fmt.Sprintf("%x-%x-%x-%x-%x", h[0:4], h[4:6], h[6:8], h[8:10], h[10:16])
}

func (s *Service) addUser(u User) error {
	if u.Name == "" || u.Password == "" {
		return errors.New("a user needs a name and a password")
	}
	if u.Sub == "" {
		u.Sub = userSub(u.Name)
	}
	s.mu.Lock()
	defer s.mu.Unlock()
	if _, ok := s.users[u.Name]; ok {
		return fmt.Errorf("user %q already exists", u.Name)
	}
	s.users[u.Name] = &u
	return nil
}

func (s *Service) lookupUser(name string) (User, bool) {
	s.mu.Lock()
	defer s.mu.Unlock()
	u, ok := s.users[name]
	if !ok {
		return User{}, false
	}
	return *u, true
}

func (s *Service) checkPair(user, tunnel string) bool {
	s.mu.Lock()
	defer s.mu.Unlock()
	return s.pairs[TunnelPair{user, tunnel}]
}

// Info returns what service.json holds (valid after Start).
func (s *Service) Info() Info { return s.info }

func (s *Service) listen(addr string) (net.Listener, error) {
	ln, err := net.Listen("tcp", addr)
	if err != nil {
		return nil, err
	}
	s.listeners = append(s.listeners, ln)
	return ln, nil
}

func (s *Service) tlsConfig() *tls.Config {
	// Client certificates are asked for but not required, so tests can see that a
	// client presents the pair it was configured with.
	var maxVersion uint16
	if s.cfg.TLS12 {
		maxVersion = tls.VersionTLS12
	}
	return &tls.Config{MinVersion: tls.VersionTLS12, MaxVersion: maxVersion, SessionTicketsDisabled: s.cfg.TLSNoTickets,
		NextProtos: []string{"http/1.1"}, ClientAuth: tls.RequestClientCert,
		GetCertificate: func(hello *tls.ClientHelloInfo) (*tls.Certificate, error) {
			if s.faults.Get().TunnelCert == "untrusted" && hello.Conn != nil && hello.Conn.LocalAddr().String() == s.tunnelAddr {
				return &s.untrustedCert, nil
			}
			return &s.tlsCert, nil
		}}
}

func (s *Service) serveHTTP(ln net.Listener, h http.Handler, useTLS bool) {
	srv := &http.Server{
		Handler:           h,
		ReadHeaderTimeout: 30 * time.Second,
		ErrorLog:          s.log,
		// HTTP/1.1 only: the tunnel endpoint needs the Upgrade mechanism.
		TLSNextProto: map[string]func(*http.Server, *tls.Conn, http.Handler){},
	}
	s.servers = append(s.servers, srv)
	s.wg.Add(1)
	go func() {
		defer s.wg.Done()
		var err error
		if useTLS {
			srv.TLSConfig = s.tlsConfig()
			err = srv.ServeTLS(ln, "", "")
		} else {
			err = srv.Serve(ln)
		}
		if err != nil && !errors.Is(err, http.ErrServerClosed) {
			s.log.Printf("server on %s: %v", ln.Addr(), err)
		}
	}()
}

func hostPort(a net.Addr) string { return a.String() }

// Start opens every listener and finally writes service.json.
func (s *Service) Start() (err error) {
	defer func() {
		if err != nil {
			s.Close()
		}
	}()
	dir := s.cfg.StateDir
	if err := os.MkdirAll(dir, 0o755); err != nil {
		return err
	}
	if abs, err := filepath.Abs(dir); err == nil {
		dir = abs
	}
	jsonPath := filepath.Join(dir, "service.json")
	_ = os.Remove(jsonPath)
	caPath := filepath.Join(dir, "ca.pem")
	if err := writeFileAtomic(caPath, s.ca.certPEM); err != nil {
		return err
	}
	hostKeyPath := filepath.Join(dir, "hostkey.pub")
	if err := writeFileAtomic(hostKeyPath, ssh.MarshalAuthorizedKey(s.hostKey.PublicKey())); err != nil {
		return err
	}

	cloudLn, err := s.listen(s.cfg.CloudAddr)
	if err != nil {
		return fmt.Errorf("cloud listener: %w", err)
	}
	tunnelLn, err := s.listen(s.cfg.TunnelAddr)
	if err != nil {
		return fmt.Errorf("tunnel listener: %w", err)
	}
	sshLn, err := s.listen(s.cfg.SSHAddr)
	if err != nil {
		return fmt.Errorf("ssh listener: %w", err)
	}
	controlLn, err := s.listen(s.cfg.ControlAddr)
	if err != nil {
		return fmt.Errorf("control listener: %w", err)
	}

	cloud := hostPort(cloudLn.Addr())
	tunnel := hostPort(tunnelLn.Addr())
	s.tunnelAddr = tunnelLn.Addr().String()
	s.info = Info{
		CloudURL:     "https://" + cloud + "/",
		GatewayURL:   "https://" + cloud + "/gw/",
		IDPURL:       "https://" + cloud + "/",
		SignupURL:    "https://" + cloud,
		TunnelServer: tunnel,
		TunnelURL:    "https://" + tunnel + "/",
		SSHAddr:      hostPort(sshLn.Addr()),
		ControlURL:   "http://" + hostPort(controlLn.Addr()) + "/",
		CAFile:       caPath,
		HostKeyFile:  hostKeyPath,
		Domain:       s.cfg.Domain,
		PID:          os.Getpid(),
	}

	s.serveHTTP(cloudLn, s.cloudHandler(), true)
	s.serveHTTP(batchListener{tunnelLn}, http.HandlerFunc(s.handleTunnel), true)
	s.serveHTTP(controlLn, s.controlHandler(), false)
	s.wg.Add(1)
	go func() {
		defer s.wg.Done()
		s.acceptRawSSH(sshLn)
	}()

	data, err := json.MarshalIndent(s.info, "", "  ")
	if err != nil {
		return err
	}
	if err := writeFileAtomic(jsonPath, append(data, '\n')); err != nil {
		return err
	}
	s.log.Printf("ready: cloud %s, tunnel %s, ssh %s, control %s", cloud, tunnel, s.info.SSHAddr, s.info.ControlURL)
	return nil
}

func writeFileAtomic(path string, data []byte) error {
	tmp := path + ".tmp"
	if err := os.WriteFile(tmp, data, 0o644); err != nil {
		return err
	}
	return os.Rename(tmp, path)
}

// Close stops every listener and connection and waits (bounded) for the
// service goroutines.
func (s *Service) Close() {
	s.closeOnce.Do(func() {
		s.mu.Lock()
		close(s.done)
		s.mu.Unlock()
		ctx, cancel := context.WithTimeout(context.Background(), 2*time.Second)
		defer cancel()
		for _, srv := range s.servers {
			_ = srv.Shutdown(ctx)
			_ = srv.Close()
		}
		for _, ln := range s.listeners {
			_ = ln.Close()
		}
		s.dropSessions("all")
		s.mu.Lock()
		for _, pl := range s.publics {
			pl.close()
		}
		s.mu.Unlock()
		finished := make(chan struct{})
		go func() { s.wg.Wait(); close(finished) }()
		select {
		case <-finished:
		case <-time.After(5 * time.Second):
			s.log.Printf("shutdown: some connections did not finish in time")
		}
		if s.info.CAFile != "" {
			_ = os.Remove(filepath.Join(filepath.Dir(s.info.CAFile), "service.json"))
		}
	})
}

// dropSessions closes the transport under every SSH connection of the
// given kind ("websocket"/"tunnel", "raw" or "all").
func (s *Service) dropSessions(kind string) int {
	s.mu.Lock()
	var victims []*session
	for _, ss := range s.sessions {
		if kind == "all" || kind == "" || ss.kind == kind || (kind == "websocket" && ss.kind == "tunnel") {
			victims = append(victims, ss)
		}
	}
	s.mu.Unlock()
	for _, ss := range victims {
		ss.drop()
	}
	return len(victims)
}

// spawn runs f in a goroutine that Close waits for; it refuses once the
// service is stopping.
func (s *Service) spawn(f func()) bool {
	s.mu.Lock()
	if s.stopping() {
		s.mu.Unlock()
		return false
	}
	s.wg.Add(1)
	s.mu.Unlock()
	go func() {
		defer s.wg.Done()
		f()
	}()
	return true
}

func (s *Service) stopping() bool {
	select {
	case <-s.done:
		return true
	default:
		return false
	}
}

// isLoopbackHost reports whether host names or is a loopback address.
func isLoopbackHost(host string) bool {
	if strings.EqualFold(host, "localhost") {
		return true
	}
	ip := net.ParseIP(strings.Trim(host, "[]"))
	return ip != nil && ip.IsLoopback()
}
