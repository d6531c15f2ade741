// Command localservice is a local stand-in for the hosted tunnelling
// service: identity provider, gateway, sign-up page, tunnel server (SSH over
// WebSocket over HTTPS), a raw SSH test peer and a control API for tests.
// Every listener defaults to 127.0.0.1 with a free port; the chosen
// addresses are written to DIR/service.json once all of them are up.
package main

import (
	"bufio"
	"flag"
	"fmt"
	"io"
	"os"
	"os/signal"
	"runtime/debug"
	"strings"
	"syscall"
)

type listFlag []string

func (l *listFlag) String() string     { return strings.Join(*l, ",") }
func (l *listFlag) Set(v string) error { *l = append(*l, v); return nil }

// parseUser reads "name:password:email"; the password may contain ':'.
func parseUser(v string) (User, error) {
	first, last := strings.IndexByte(v, ':'), strings.LastIndexByte(v, ':')
	if first <= 0 || last == first {
		return User{}, fmt.Errorf("user %q is not name:password:email", v)
	}
	u := User{Name: v[:first], Password: v[first+1 : last], Email: v[last+1:]}
	if u.Password == "" {
		return User{}, fmt.Errorf("user %q has an empty password", v)
	}
	return u, nil
}

func readUsersFile(path string) ([]User, error) {
	f, err := os.Open(path)
	if err != nil {
		return nil, err
	}
	defer f.Close()
	var users []User
	sc := bufio.NewScanner(f)
	for n := 1; sc.Scan(); n++ {
		line := strings.TrimSpace(sc.Text())
		if line == "" || strings.HasPrefix(line, "#") {
			continue
		}
		u, err := parseUser(line)
		if err != nil {
			return nil, fmt.Errorf("%s:%d: %v", path, n, err)
		}
		users = append(users, u)
	}
	return users, sc.Err()
}

func splitList(v string) []string {
	if v == "" {
		return nil
	}
	return strings.Split(v, ",")
}

func parseFlags(args []string, stderr io.Writer) (Config, error) {
	cfg := defaultConfig()
	fs := flag.NewFlagSet("localservice", flag.ContinueOnError)
	fs.SetOutput(stderr)
	var users, tunnels listFlag
	var usersFile, ciphers, kex, macs string
	fs.StringVar(&cfg.StateDir, "state", "", "state directory (created; receives ca.pem, hostkey.pub, service.json)")
	fs.StringVar(&cfg.CloudAddr, "cloud-addr", cfg.CloudAddr, "HTTPS address of identity provider, gateway and sign-up page")
	fs.StringVar(&cfg.TunnelAddr, "tunnel-addr", cfg.TunnelAddr, "HTTPS address of the tunnel server (SSH over WebSocket)")
	fs.StringVar(&cfg.SSHAddr, "ssh-addr", cfg.SSHAddr, "TCP address of the raw SSH test peer")
	fs.StringVar(&cfg.ControlAddr, "control-addr", cfg.ControlAddr, "HTTP address of the control API")
	fs.StringVar(&cfg.PublicHost, "public-host", cfg.PublicHost, "host public listeners bind when a client asks for 0.0.0.0")
	fs.Var(&users, "user", "name:password:email of an account (repeatable)")
	fs.StringVar(&usersFile, "users-file", "", "file with one name:password:email per line")
	fs.Var(&tunnels, "tunnel", "userid:tunnelid pair accepted by the tunnel server (repeatable)")
	fs.StringVar(&cfg.Domain, "domain", cfg.Domain, "domain of tunnel subdomains")
	fs.DurationVar(&cfg.TokenLifetime, "token-lifetime", cfg.TokenLifetime, "lifetime of issued tokens (may be negative)")
	fs.DurationVar(&cfg.CertLifetime, "cert-lifetime", cfg.CertLifetime, "lifetime of issued certificates (may be negative)")
	fs.Uint64Var(&cfg.RekeyBytes, "rekey-bytes", 0, "SSH rekey threshold in bytes (0 = library default)")
	fs.DurationVar(&cfg.ServerPing, "server-ping", 0, "interval of the service's own ping requests (0 = never)")
	fs.StringVar(&cfg.HostKeyType, "host-key", cfg.HostKeyType, "SSH host key type: ed25519, rsa or ecdsa")
	fs.StringVar(&cfg.ClientID, "client-id", cfg.ClientID, "client id the identity provider accepts")
	fs.StringVar(&ciphers, "ssh-ciphers", "", "comma-separated SSH ciphers (empty = library default)")
	fs.StringVar(&kex, "ssh-kex", "", "comma-separated SSH key exchanges (empty = library default)")
	fs.StringVar(&macs, "ssh-macs", "", "comma-separated SSH MACs (empty = library default)")
	fs.BoolVar(&cfg.WSPlain, "ws-plain", false, "serve tunnels with the libraries' defaults: 4 KiB WebSocket buffers, a message per SSH write, whole-message reads, io.Copy")
	fs.BoolVar(&cfg.WSPlainOneWrite, "ws-plain-one-write", false, "the plain mode, with each WebSocket message's TLS records sent in one write to the socket")
	fs.BoolVar(&cfg.TLSNoTickets, "tls-no-tickets", false, "refuse TLS session resumption (no tickets)")
	fs.BoolVar(&cfg.TLS12, "tls12", false, "serve TLS 1.2 at most")
	fs.BoolVar(&cfg.WSReadWhole, "ws-read-whole", false, "read each WebSocket message whole before the SSH layer sees any of it")
	if err := fs.Parse(args); err != nil {
		return cfg, err
	}
	if fs.NArg() > 0 {
		return cfg, fmt.Errorf("unexpected arguments: %v", fs.Args())
	}
	if cfg.StateDir == "" {
		return cfg, fmt.Errorf("-state DIR is required")
	}
	for _, v := range users {
		u, err := parseUser(v)
		if err != nil {
			return cfg, err
		}
		cfg.Users = append(cfg.Users, u)
	}
	if usersFile != "" {
		more, err := readUsersFile(usersFile)
		if err != nil {
			return cfg, err
		}
		cfg.Users = append(cfg.Users, more...)
	}
	for _, v := range tunnels {
		i := strings.IndexByte(v, ':')
		if i <= 0 || i == len(v)-1 {
			return cfg, fmt.Errorf("tunnel %q is not userid:tunnelid", v)
		}
		cfg.Tunnels = append(cfg.Tunnels, TunnelPair{UserID: v[:i], TunnelID: v[i+1:]})
	}
	cfg.Ciphers, cfg.KeyExchanges, cfg.MACs = splitList(ciphers), splitList(kex), splitList(macs)
	return cfg, nil
}

func main() {
	// The SSH library allocates a fresh buffer for every packet it reads, so a busy
	// tunnel makes garbage at the rate it moves data; collecting at 5 times the live
	// heap rather than twice costs little memory here and a third of the CPU per GB.
	if os.Getenv("GOGC") == "" {
		debug.SetGCPercent(400)
	}
	cfg, err := parseFlags(os.Args[1:], os.Stderr)
	if err != nil {
		fmt.Fprintln(os.Stderr, "localservice:", err)
		os.Exit(2)
	}
	svc, err := New(cfg)
	if err != nil {
		fmt.Fprintln(os.Stderr, "localservice:", err)
		os.Exit(1)
	}
	sigs := make(chan os.Signal, 1)
	signal.Notify(sigs, syscall.SIGINT, syscall.SIGTERM)
	if err := svc.Start(); err != nil {
		fmt.Fprintln(os.Stderr, "localservice:", err)
		os.Exit(1)
	}
	sig := <-sigs
	svc.log.Printf("%v: shutting down", sig)
	svc.Close()
	svc.log.Printf("stopped")
}
