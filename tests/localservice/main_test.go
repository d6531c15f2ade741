package main

import (
	"os"
	"strings"
	"testing"
)

// TestMain lets the test binary act as the service binary when
// LOCALSERVICE_RUN_MAIN=1, so lifecycle tests need no separate build.
func TestMain(m *testing.M) {
	if os.Getenv("LOCALSERVICE_RUN_MAIN") == "1" {
		args := []string{os.Args[0]}
		for _, a := range os.Args[1:] {
			if !strings.HasPrefix(a, "-test.") {
				args = append(args, a)
			}
		}
		os.Args = args
		main()
		os.Exit(0)
	}
	os.Exit(m.Run())
}

func TestParseFlags(t *testing.T) {
	dir := t.TempDir()
	usersFile := dir + "/users"
	if err := os.WriteFile(usersFile, []byte("# accounts\ncarol:p:w:carol@example.com\n\n"), 0o600); err != nil {
		t.Fatal(err)
	}
	cfg, err := parseFlags([]string{"-state", dir, "-user", "bob:pw:bob@example.com", "-users-file", usersFile,
		"-tunnel", "u1:t1", "-tunnel", "u2:t2:x", "-token-lifetime", "-1h", "-ssh-ciphers", "aes128-ctr,aes256-ctr"}, os.Stderr)
	if err != nil {
		t.Fatal(err)
	}
	if len(cfg.Users) != 2 || cfg.Users[1] != (User{Name: "carol", Password: "p:w", Email: "carol@example.com"}) {
		t.Errorf("users %+v", cfg.Users)
	}
	if len(cfg.Tunnels) != 2 || cfg.Tunnels[1] != (TunnelPair{"u2", "t2:x"}) {
		t.Errorf("tunnels %+v", cfg.Tunnels)
	}
	if cfg.TokenLifetime.Hours() != -1 || len(cfg.Ciphers) != 2 || cfg.PublicHost != "127.0.0.1" || cfg.CloudAddr != "127.0.0.1:0" {
		t.Errorf("config %+v", cfg)
	}
	for _, bad := range [][]string{
		{},
		{"-state", dir, "-user", "nopassword"},
		{"-state", dir, "-user", "bob::x@example.com"},
		{"-state", dir, "-tunnel", "onlyuser"},
		{"-state", dir, "extra"},
	} {
		if _, err := parseFlags(bad, discard{}); err == nil {
			t.Errorf("%q accepted", bad)
		}
	}
}

type discard struct{}

func (discard) Write(p []byte) (int, error) { return len(p), nil }
