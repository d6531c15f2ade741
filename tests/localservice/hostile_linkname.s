// Empty: lets hostile.go declare handshakeWritePacket without a body
// (its code comes from x/crypto through go:linkname).
