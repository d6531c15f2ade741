package main

import (
	"errors"
	"fmt"
	"math/rand"
	"net"
	"os"
	"path/filepath"
	"strconv"
	"sync"
	"syscall"
	"time"
)

// Public ports are handed out by the gateway and bound later, when a client's
// configuration asks for them. A port from bind(0) lies in the kernel's ephemeral
// range, where any connect() of a parallel test can take it meanwhile; these come from
// outside that range, are free for TCP and UDP, and stay reserved for the life of this
// process by a locked file that every test process honours (free_port in
// tests/e2e/harness.py, FreePort in tests/interop/support.hpp).
const portLockDir = "/tmp/quillmoth-test-ports"

var (
	portLocksMu sync.Mutex
	portLocks   = map[int]*os.File{} // kept open: closing one would end its lock
	portRand    = rand.New(rand.NewSource(time.Now().UnixNano() ^ int64(os.Getpid())<<32))
)

func portsOutsideEphemeralRange() [][2]int {
	low, high := 32768, 60999
	if b, err := os.ReadFile("/proc/sys/net/ipv4/ip_local_port_range"); err == nil {
		var l, h int
		if n, _ := fmt.Sscan(string(b), &l, &h); n == 2 {
			low, high = l, h
		}
	}
	var ranges [][2]int
	for _, r := range [][2]int{{10000, low - 1}, {high + 1, 65535}} {
		if r[1]-r[0] >= 1000 {
			ranges = append(ranges, r)
		}
	}
	if len(ranges) == 0 { // a kernel that lends out nearly every port: the lock and the checks still hold
		ranges = [][2]int{{10000, 65535}}
	}
	return ranges
}

func lockPort(port int) *os.File {
	path := filepath.Join(portLockDir, strconv.Itoa(port)+".lock")
	f, err := os.OpenFile(path, os.O_RDWR|os.O_CREATE, 0o666)
	if err != nil { // another user's file: a read-only descriptor locks as well
		if f, err = os.Open(path); err != nil {
			return nil
		}
	}
	if syscall.Flock(int(f.Fd()), syscall.LOCK_EX|syscall.LOCK_NB) != nil {
		_ = f.Close()
		return nil
	}
	return f
}

func freeForTCPAndUDP(host string, port int) bool {
	addr := net.JoinHostPort(host, strconv.Itoa(port))
	ln, err := net.Listen("tcp", addr)
	if err != nil {
		return false
	}
	_ = ln.Close()
	pc, err := net.ListenPacket("udp", addr)
	if err != nil {
		return false
	}
	_ = pc.Close()
	return true
}

// reservePort returns a port on host that no other test process holds.
func reservePort(host string) (int, error) {
	portLocksMu.Lock()
	defer portLocksMu.Unlock()
	if err := os.MkdirAll(portLockDir, 0o777); err != nil {
		return 0, err
	}
	_ = os.Chmod(portLockDir, os.ModeSticky|0o777)
	ranges := portsOutsideEphemeralRange()
	total := 0
	for _, r := range ranges {
		total += r[1] - r[0] + 1
	}
	for attempt := 0; attempt < 2000; attempt++ {
		i := portRand.Intn(total)
		port := 0
		for _, r := range ranges {
			if n := r[1] - r[0] + 1; i < n {
				port = r[0] + i
				break
			} else {
				i -= n
			}
		}
		if portLocks[port] != nil {
			continue
		}
		f := lockPort(port)
		if f == nil {
			continue
		}
		if !freeForTCPAndUDP(host, port) {
			_ = f.Close()
			continue
		}
		portLocks[port] = f
		return port, nil
	}
	return 0, errors.New("no free public port outside the ephemeral range")
}
