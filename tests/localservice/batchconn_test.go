package main

import (
	"bytes"
	"net"
	"sync"
	"testing"
)

// writeLog is a connection that records each Write it is given.
type writeLog struct {
	net.Conn
	mu     sync.Mutex
	writes [][]byte
}

func (w *writeLog) Write(p []byte) (int, error) {
	w.mu.Lock()
	defer w.mu.Unlock()
	w.writes = append(w.writes, append([]byte(nil), p...))
	return len(p), nil
}

// Writes inside a hold reach the socket in one write, in order, once the last hold
// ends; writes outside one go straight through; more than the cap goes out at once.
func TestBatchConnHoldsWrites(t *testing.T) {
	log := &writeLog{}
	c := newBatchConn(log)
	c.Write([]byte("a"))
	c.hold()
	c.Write([]byte("bc"))
	c.hold()
	c.Write([]byte("d"))
	if err := c.release(); err != nil || len(log.writes) != 1 {
		t.Fatalf("an inner release sent: %q, %v", log.writes, err)
	}
	c.Write([]byte("e"))
	if err := c.release(); err != nil {
		t.Fatal(err)
	}
	want := [][]byte{[]byte("a"), []byte("bcde")}
	if len(log.writes) != 2 || !bytes.Equal(log.writes[0], want[0]) || !bytes.Equal(log.writes[1], want[1]) {
		t.Fatalf("writes %q, want %q", log.writes, want)
	}

	log.writes = nil
	big := bytes.Repeat([]byte{7}, batchMaxHeld)
	c.hold()
	c.Write([]byte("x"))
	c.Write(big)
	if len(log.writes) != 2 || !bytes.Equal(log.writes[0], []byte("x")) || len(log.writes[1]) != len(big) {
		t.Fatalf("past the cap: %d writes", len(log.writes))
	}
	c.release()
	if len(log.writes) != 2 {
		t.Fatalf("a release with nothing held wrote")
	}
}
