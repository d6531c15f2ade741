package main

import (
	"bytes"
	"sync"
	"testing"
)

// Readers sharing the pool, with reads that cross the refill boundary and reads
// larger than the pool, each get fresh bytes: no 16-byte block is handed out twice.
func TestRandPoolHandsOutEachByteOnce(t *testing.T) {
	p := newRandPool()
	sizes := []int{5, 16, 19, 4095, 4096, 10000}
	var mu sync.Mutex
	seen := map[[16]byte]bool{}
	var wg sync.WaitGroup
	for g := 0; g < 4; g++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			for i := 0; i < 200; i++ {
				b := make([]byte, sizes[i%len(sizes)])
				if n, err := p.Read(b); err != nil || n != len(b) {
					t.Errorf("Read(%d) = %d, %v", len(b), n, err)
					return
				}
				mu.Lock()
				for off := 0; off+16 <= len(b); off += 16 {
					var k [16]byte
					copy(k[:], b[off:])
					if seen[k] {
						t.Errorf("a 16-byte block came out twice")
					}
					seen[k] = true
				}
				mu.Unlock()
				if len(b) >= 16 && bytes.Equal(b[:16], make([]byte, 16)) {
					t.Errorf("zero bytes handed out")
				}
			}
		}()
	}
	wg.Wait()
}
