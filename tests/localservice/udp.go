package main

import (
	"encoding/gob"
	"errors"
	"fmt"
	"io"
	"net"
	"strings"
	"sync"

	"golang.org/x/crypto/ssh"
)

// udpPacket is one datagram on a UDP channel. A channel carries one gob
// stream (one encoder per direction) of these records.
type udpPacket struct {
	Src     string
	Payload []byte
}

// encodeAltPacket writes a record with a struct of the same name whose
// fields are declared in the other order, which gob sends as a different
// type id and field numbering.
func encodeAltPacket(enc *gob.Encoder, src string, payload []byte) error {
	type udpPacket struct {
		Payload []byte
		Src     string
	}
	return enc.Encode(udpPacket{Payload: payload, Src: src})
}

func init() {
	// gob numbers types in the order a process first uses them; fix that
	// order so the standard record is always type 65 and the alternative 66.
	_ = gob.NewEncoder(io.Discard).Encode(udpPacket{})
	_ = encodeAltPacket(gob.NewEncoder(io.Discard), "", nil)
}

const (
	maxUDPExitSockets = 64
	maxUDPSenders     = 1024
	maxDatagram       = 65535
)

// recordWriter serialises records onto one channel.
type recordWriter struct {
	mu  sync.Mutex
	enc *gob.Encoder
	alt bool
}

func newRecordWriter(w io.Writer, alt bool) *recordWriter {
	return &recordWriter{enc: gob.NewEncoder(w), alt: alt}
}

func (rw *recordWriter) write(src string, payload []byte) error {
	rw.mu.Lock()
	defer rw.mu.Unlock()
	if rw.alt {
		return encodeAltPacket(rw.enc, src, payload)
	}
	return rw.enc.Encode(udpPacket{Src: src, Payload: payload})
}

// udpExit serves a client-opened channel "host:port/udp": every record is
// sent from a socket of its own per Src to host:port, and answers come
// back as records with that Src.
type udpExit struct {
	ss     *session
	target *net.UDPAddr
}

func (ss *session) newUDPExit(extra string) (*udpExit, error) {
	if !strings.HasSuffix(extra, "/udp") {
		return nil, fmt.Errorf("only host:port/udp targets are served, not %q", extra)
	}
	hp := strings.TrimSuffix(extra, "/udp")
	host, port, err := net.SplitHostPort(hp)
	if err != nil {
		i := strings.LastIndexByte(hp, ':')
		if i < 0 {
			return nil, fmt.Errorf("bad udp target %q", extra)
		}
		host, port = hp[:i], hp[i+1:]
	}
	addr, err := net.ResolveUDPAddr("udp", net.JoinHostPort(host, port))
	if err != nil {
		return nil, fmt.Errorf("bad udp target %q: %v", extra, err)
	}
	if !addr.IP.IsLoopback() {
		return nil, fmt.Errorf("udp target %q is not a loopback address", extra)
	}
	return &udpExit{ss: ss, target: addr}, nil
}

func (e *udpExit) serve(ch ssh.Channel) {
	defer ch.Close()
	w := newRecordWriter(ch, e.ss.s.faults.Get().UDPAltType)
	dec := gob.NewDecoder(ch)
	socks := map[string]*net.UDPConn{}
	defer func() {
		for _, c := range socks {
			_ = c.Close()
		}
	}()
	for {
		var p udpPacket
		if err := dec.Decode(&p); err != nil {
			if !errors.Is(err, io.EOF) {
				e.ss.s.log.Printf("session %d: udp exit: %v", e.ss.id, err)
			}
			return
		}
		c := socks[p.Src]
		if c == nil {
			if len(socks) >= maxUDPExitSockets {
				continue
			}
			var err error
			if c, err = net.DialUDP("udp", nil, e.target); err != nil {
				continue
			}
			socks[p.Src] = c
			go answerUDP(e.ss.s, c, p.Src, w)
		}
		_, _ = c.Write(p.Payload)
	}
}

// answerUDP forwards datagrams arriving on c as records with Src src (or
// with the text of the udp-reply-src switch).
func answerUDP(s *Service, c *net.UDPConn, src string, w *recordWriter) {
	buf := make([]byte, maxDatagram)
	for failures := 0; failures < 100; {
		n, err := c.Read(buf)
		if err != nil {
			if errors.Is(err, net.ErrClosed) {
				return
			}
			failures++ // e.g. ECONNREFUSED after an ICMP port unreachable
			continue
		}
		failures = 0
		as := src
		if spoof := s.faults.Get().UDPReplySrc; spoof != "" {
			as = spoof
		}
		if w.write(as, buf[:n]) != nil {
			return
		}
		if as != src {
			s.rec.with(func(rc *Records) { rc.UDPReplySrcAnswers++ })
		}
	}
}

// serveReverseUDP carries datagrams of a public UDP socket over one
// channel per connection, opened on the first datagram and re-opened if
// it closes. Answers go back only to senders seen before.
func (ss *session) serveReverseUDP(pl *publicListener) {
	var (
		mu      sync.Mutex
		cur     *recordWriter
		curCh   ssh.Channel
		senders = map[string]net.Addr{}
	)
	defer func() {
		mu.Lock()
		if curCh != nil {
			_ = curCh.Close()
		}
		mu.Unlock()
	}()
	buf := make([]byte, maxDatagram)
	for {
		n, from, err := pl.pc.ReadFrom(buf)
		if err != nil {
			if errors.Is(err, net.ErrClosed) || ss.isClosed() {
				return
			}
			continue
		}
		src := from.String()
		mu.Lock()
		if _, ok := senders[src]; !ok && len(senders) < maxUDPSenders {
			senders[src] = from
		}
		w := cur
		mu.Unlock()
		if w == nil {
			ch, reqs, err := ss.openChannel(tunnelChannelType, []byte(pl.target))
			if err != nil {
				continue // recorded; the datagram is dropped
			}
			go ssh.DiscardRequests(reqs)
			w = newRecordWriter(ch, ss.s.faults.Get().UDPAltType)
			mu.Lock()
			cur, curCh = w, ch
			mu.Unlock()
			go func(ch ssh.Channel, w *recordWriter) {
				dec := gob.NewDecoder(ch)
				for {
					var p udpPacket
					if err := dec.Decode(&p); err != nil {
						break
					}
					mu.Lock()
					to := senders[p.Src]
					mu.Unlock()
					if to == nil {
						ss.s.rec.with(func(rc *Records) { rc.UnknownUDPDest = capped(rc.UnknownUDPDest, p.Src) })
						continue
					}
					_, _ = pl.pc.WriteTo(p.Payload, to)
				}
				_ = ch.Close()
				mu.Lock()
				if cur == w {
					cur, curCh = nil, nil
				}
				mu.Unlock()
			}(ch, w)
		}
		if err := w.write(src, buf[:n]); err != nil {
			mu.Lock()
			if cur == w {
				_ = curCh.Close()
				cur, curCh = nil, nil
			}
			mu.Unlock()
		}
	}
}
