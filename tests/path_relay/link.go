package main

import (
	"sync"
	"sync/atomic"
	"time"
)

// link is one direction of the path: every connection's bytes in that direction share
// its rate (they queue behind each other, as on a real bottleneck) and its delay.
type link struct {
	mu     sync.Mutex
	serEnd time.Time // when the last byte handed to the link has been serialised
	rate   int64     // bytes per second; 0 means unpaced
	delay  time.Duration
	bytes  atomic.Int64
}

func (l *link) set(rate int64, delay time.Duration) {
	l.mu.Lock()
	defer l.mu.Unlock()
	l.rate, l.delay = rate, delay
}

func (l *link) settings() (int64, time.Duration) {
	l.mu.Lock()
	defer l.mu.Unlock()
	return l.rate, l.delay
}

// schedule returns when n bytes read now leave the far end of the link: after the bytes
// queued before them are serialised, their own serialisation time, and the delay.
func (l *link) schedule(n int, now time.Time) time.Time {
	l.mu.Lock()
	defer l.mu.Unlock()
	start := now
	if l.serEnd.After(start) {
		start = l.serEnd
	}
	end := start
	if l.rate > 0 {
		end = start.Add(time.Duration(float64(n) * float64(time.Second) / float64(l.rate)))
	}
	l.serEnd = end
	return end.Add(l.delay)
}

// inflightLimit bounds the bytes one connection holds in one direction: the path's own
// bandwidth-delay product plus a bottleneck queue, unless set explicitly.
func (l *link) inflightLimit(explicit int64) int64 {
	if explicit > 0 {
		return explicit
	}
	rate, delay := l.settings()
	if rate <= 0 {
		return 64 << 20
	}
	return int64(float64(rate)*delay.Seconds()) + 1<<20
}
