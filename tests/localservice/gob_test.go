package main

import (
	"bytes"
	"encoding/gob"
	"encoding/hex"
	"testing"
)

// The first record of a stream: the 44-byte definition of type 65
// "udpPacket" {Src string; Payload []byte}, then the 25-byte value.
const firstRecordHex = "2bff81030101097564705061636b657401ff82000102010353726301" +
	"0c0001075061796c6f6164010a000000" +
	"18ff82010e3132372e302e302e313a3533353301036162630" + "0"

func TestUDPRecordWireBytes(t *testing.T) {
	want, err := hex.DecodeString(firstRecordHex)
	if err != nil {
		t.Fatal(err)
	}
	var buf bytes.Buffer
	w := newRecordWriter(&buf, false)
	if err := w.write("127.0.0.1:5353", []byte("abc")); err != nil {
		t.Fatal(err)
	}
	mustEqualBytes(t, "first record", buf.Bytes(), want)
	if !bytes.HasPrefix(want, []byte{0x2b, 0xff, 0x81, 0x03, 0x01, 0x01, 0x09, 'u', 'd', 'p', 'P', 'a', 'c', 'k', 'e', 't'}) || want[0] != 44-1 {
		t.Fatal("fixture does not start with the 44-byte type definition")
	}

	// Later records on the same stream carry the value only.
	n := buf.Len()
	if err := w.write("127.0.0.1:5353", []byte("abc")); err != nil {
		t.Fatal(err)
	}
	mustEqualBytes(t, "second record", buf.Bytes()[n:], want[44:])
}

// Both encodings must decode into the standard record, and the alternative
// must really differ on the wire (type id and field order).
func TestUDPRecordEncodingsDecodeAlike(t *testing.T) {
	records := []udpPacket{
		{Src: "127.0.0.1:5353", Payload: []byte("abc")},
		{Src: "[::1]:40000", Payload: bytes.Repeat([]byte{0, 0xff}, 1000)},
		{Src: "x", Payload: []byte{}},
	}
	for _, alt := range []bool{false, true} {
		var buf bytes.Buffer
		w := newRecordWriter(&buf, alt)
		for _, r := range records {
			if err := w.write(r.Src, r.Payload); err != nil {
				t.Fatal(err)
			}
		}
		wire := buf.Bytes()
		srcAt, payloadAt := bytes.Index(wire, []byte("Src")), bytes.Index(wire, []byte("Payload"))
		if alt != (payloadAt < srcAt) {
			t.Errorf("alt=%v: field order on the wire: Src at %d, Payload at %d", alt, srcAt, payloadAt)
		}
		if typeID := wire[1:3]; alt == bytes.Equal(typeID, []byte{0xff, 0x81}) {
			t.Errorf("alt=%v: type definition id bytes % x", alt, typeID)
		}
		dec := gob.NewDecoder(&buf)
		for i, want := range records {
			var got udpPacket
			if err := dec.Decode(&got); err != nil {
				t.Fatalf("alt=%v record %d: %v", alt, i, err)
			}
			if got.Src != want.Src || !bytes.Equal(got.Payload, want.Payload) {
				t.Errorf("alt=%v record %d: got %+v", alt, i, got)
			}
		}
	}
}

func TestSourcePatternIsContinuousAcrossChunks(t *testing.T) {
	whole := make([]byte, 1000)
	sourcePattern(whole, 0)
	for i, b := range whole {
		if int(b) != i%251 {
			t.Fatalf("byte %d = %d", i, b)
		}
	}
	part := make([]byte, 300)
	sourcePattern(part, 700)
	mustEqualBytes(t, "chunk at 700", part, whole[700:])
}
