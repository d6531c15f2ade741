package main

import (
	"bytes"
	"crypto/tls"
	"crypto/x509"
	"encoding/json"
	"io"
	"log"
	"net"
	"net/http"
	"os"
	"path/filepath"
	"strings"
	"testing"
	"time"

	"github.com/gorilla/websocket"
	"golang.org/x/crypto/ssh"
)

const (
	testUserName = "alice"
	testPassword = "s3cret:with:colons"
	testEmail    = "alice@example.com"
)

// testWriter sends service logs to the test log.
type testWriter struct{ t *testing.T }

func (w testWriter) Write(p []byte) (int, error) {
	w.t.Log(strings.TrimRight(string(p), "\n"))
	return len(p), nil
}

// startService runs a service on loopback ports for the duration of the test.
func startService(t *testing.T, mutate func(*Config)) *Service {
	t.Helper()
	cfg := defaultConfig()
	cfg.StateDir = filepath.Join(t.TempDir(), "state")
	cfg.Users = []User{{Name: testUserName, Password: testPassword, Email: testEmail}}
	cfg.Logger = log.New(testWriter{t}, "service: ", log.Lmicroseconds)
	if mutate != nil {
		mutate(&cfg)
	}
	s, err := New(cfg)
	if err != nil {
		t.Fatal(err)
	}
	if err := s.Start(); err != nil {
		t.Fatal(err)
	}
	t.Cleanup(s.Close)
	return s
}

// caPool reads the CA the service wrote to its state directory.
func caPool(t *testing.T, s *Service) *x509.CertPool {
	t.Helper()
	pemBytes, err := os.ReadFile(s.Info().CAFile)
	if err != nil {
		t.Fatal(err)
	}
	pool := x509.NewCertPool()
	if !pool.AppendCertsFromPEM(pemBytes) {
		t.Fatal("ca.pem holds no certificate")
	}
	return pool
}

func httpsClient(t *testing.T, s *Service) *http.Client {
	return &http.Client{
		Timeout: 10 * time.Second,
		Transport: &http.Transport{
			TLSClientConfig: &tls.Config{RootCAs: caPool(t, s)},
		},
		CheckRedirect: func(*http.Request, []*http.Request) error { return http.ErrUseLastResponse },
	}
}

type httpAnswer struct {
	status int
	header http.Header
	body   []byte
}

func (a httpAnswer) json(t *testing.T) map[string]any {
	t.Helper()
	var m map[string]any
	if err := json.Unmarshal(a.body, &m); err != nil {
		t.Fatalf("answer is not a JSON object: %v: %q", err, a.body)
	}
	return m
}

func doRequest(t *testing.T, c *http.Client, method, url string, header map[string]string, body string) httpAnswer {
	t.Helper()
	req, err := http.NewRequest(method, url, strings.NewReader(body))
	if err != nil {
		t.Fatal(err)
	}
	for k, v := range header {
		req.Header.Set(k, v)
	}
	resp, err := c.Do(req)
	if err != nil {
		t.Fatal(err)
	}
	defer resp.Body.Close()
	b, err := io.ReadAll(resp.Body)
	if err != nil {
		t.Fatal(err)
	}
	return httpAnswer{resp.StatusCode, resp.Header, b}
}

var amzHeaders = map[string]string{"X-Amz-Target": initiateAuthOp, "Content-Type": amzJSON}

func initiateAuth(t *testing.T, s *Service, body any) httpAnswer {
	t.Helper()
	b, _ := json.Marshal(body)
	return doRequest(t, httpsClient(t, s), "POST", s.Info().IDPURL, amzHeaders, string(b))
}

func passwordAuth(user, password string) map[string]any {
	return map[string]any{
		"AuthFlow": "USER_PASSWORD_AUTH", "ClientId": "quillmoth-local-client",
		"AuthParameters": map[string]string{"USERNAME": user, "PASSWORD": password},
	}
}

// login returns an access token of the test user.
func login(t *testing.T, s *Service) string {
	t.Helper()
	a := initiateAuth(t, s, passwordAuth(testUserName, testPassword))
	if a.status != 200 {
		t.Fatalf("login: %d %s", a.status, a.body)
	}
	return a.json(t)["AuthenticationResult"].(map[string]any)["AccessToken"].(string)
}

func gatewayCall(t *testing.T, s *Service, op, token, body string) httpAnswer {
	t.Helper()
	h := map[string]string{"Content-Type": "application/json"}
	if token != "" {
		h["Authorization"] = "Bearer " + token
	}
	return doRequest(t, httpsClient(t, s), "POST", s.Info().GatewayURL+op, h, body)
}

type allocation struct {
	TunnelID  string `json:"tunnelId"`
	UserID    string `json:"userId"`
	Server    string `json:"server"`
	Subdomain string `json:"subdomain"`
	Port      int    `json:"port"`
	Success   bool   `json:"success"`
}

func configureTunnel(t *testing.T, s *Service) allocation {
	t.Helper()
	a := gatewayCall(t, s, configureTunnelOp, login(t, s), `{"expire":36000,"maxConcurrent":10,"maxConnections":100,"allowList":"","autoCert":false}`)
	if a.status != 200 {
		t.Fatalf("configure tunnel: %d %s", a.status, a.body)
	}
	var al allocation
	if err := json.Unmarshal(a.body, &al); err != nil {
		t.Fatal(err)
	}
	return al
}

func control(t *testing.T, s *Service, method, path, body string) httpAnswer {
	t.Helper()
	c := &http.Client{Timeout: 10 * time.Second}
	return doRequest(t, c, method, strings.TrimSuffix(s.Info().ControlURL, "/")+path, map[string]string{"Content-Type": "application/json"}, body)
}

func setFaults(t *testing.T, s *Service, body string) {
	t.Helper()
	if a := control(t, s, "POST", "/fault", body); a.status != 200 {
		t.Fatalf("POST /fault %s: %d %s", body, a.status, a.body)
	}
}

func records(t *testing.T, s *Service) Records {
	t.Helper()
	a := control(t, s, "GET", "/records", "")
	var r Records
	if err := json.Unmarshal(a.body, &r); err != nil {
		t.Fatalf("records: %v: %s", err, a.body)
	}
	return r
}

// waitFor polls cond for up to 10 s.
func waitFor(t *testing.T, what string, cond func() bool) {
	t.Helper()
	deadline := time.Now().Add(10 * time.Second)
	for !cond() {
		if time.Now().After(deadline) {
			t.Fatalf("timed out waiting for %s", what)
		}
		time.Sleep(20 * time.Millisecond)
	}
}

func hostKeyCallback(t *testing.T, s *Service) ssh.HostKeyCallback {
	t.Helper()
	b, err := os.ReadFile(filepath.Join(filepath.Dir(s.Info().CAFile), "hostkey.pub"))
	if err != nil {
		t.Fatal(err)
	}
	key, _, _, _, err := ssh.ParseAuthorizedKey(b)
	if err != nil {
		t.Fatal(err)
	}
	return ssh.FixedHostKey(key)
}

// sshClient is the client end of one SSH connection; the test reads the
// channels and requests the service sends.
type sshClient struct {
	conn  ssh.Conn
	chans <-chan ssh.NewChannel
	reqs  <-chan *ssh.Request
}

func dialWS(t *testing.T, s *Service, subprotocols []string) (*websocket.Conn, *http.Response, error) {
	t.Helper()
	d := websocket.Dialer{
		TLSClientConfig:  &tls.Config{RootCAs: caPool(t, s)},
		Subprotocols:     subprotocols,
		HandshakeTimeout: 10 * time.Second,
	}
	return d.Dial("wss://"+s.Info().TunnelServer+"/quillmoth", nil)
}

func newSSHClient(t *testing.T, s *Service, nc net.Conn, user, password string) (*sshClient, error) {
	t.Helper()
	cfg := &ssh.ClientConfig{
		User:            user,
		Auth:            []ssh.AuthMethod{ssh.Password(password)},
		HostKeyCallback: hostKeyCallback(t, s),
		ClientVersion:   "SSH-quillmoth-v3-client",
		Timeout:         10 * time.Second,
	}
	conn, chans, reqs, err := ssh.NewClientConn(nc, nc.RemoteAddr().String(), cfg)
	if err != nil {
		nc.Close()
		return nil, err
	}
	c := &sshClient{conn, chans, reqs}
	t.Cleanup(func() { conn.Close() })
	return c, nil
}

// tunnelClient connects over WebSocket the way the real client does.
func tunnelClient(t *testing.T, s *Service, user, tunnelID string) *sshClient {
	t.Helper()
	before := s.lastSessionID()
	ws, _, err := dialWS(t, s, []string{wsSubprotocol})
	if err != nil {
		t.Fatal(err)
	}
	c, err := newSSHClient(t, s, newWSConn(ws), user, tunnelID)
	if err != nil {
		t.Fatal(err)
	}
	// The client's handshake ends before the service has recorded the
	// session; control calls that act on "the live session" need it there.
	waitFor(t, "the service to record the tunnel session", func() bool {
		ss, err := s.newestTunnelSession()
		return err == nil && ss.id > before
	})
	return c
}

func (s *Service) lastSessionID() int {
	s.mu.Lock()
	defer s.mu.Unlock()
	return s.nextSession
}

func rawClient(t *testing.T, s *Service) *sshClient {
	t.Helper()
	nc, err := net.DialTimeout("tcp", s.Info().SSHAddr, 10*time.Second)
	if err != nil {
		t.Fatal(err)
	}
	c, err := newSSHClient(t, s, nc, testUser, testPass)
	if err != nil {
		t.Fatal(err)
	}
	return c
}

func configPayload(remotes ...remote) []byte {
	b, _ := json.Marshal(clientConfig{Version: "v0.0.5-alpha", Remotes: remotes})
	return b
}

func readAllTimeout(t *testing.T, r io.Reader) []byte {
	t.Helper()
	done := make(chan []byte, 1)
	go func() {
		b, _ := io.ReadAll(r)
		done <- b
	}()
	select {
	case b := <-done:
		return b
	case <-time.After(10 * time.Second):
		t.Fatal("timed out reading")
		return nil
	}
}

func mustEqualBytes(t *testing.T, what string, got, want []byte) {
	t.Helper()
	if !bytes.Equal(got, want) {
		t.Fatalf("%s: got %q, want %q", what, got, want)
	}
}
