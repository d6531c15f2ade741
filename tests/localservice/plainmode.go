package main

// The plain mode serves a tunnel the way a server written straight from the
// libraries' defaults would, so that the client can be measured against framing
// it does not control:
//   - TLS reads and writes go to the socket one record at a time (no batchConn);
//   - gorilla/websocket with its default 4 KiB buffers: each write of the SSH
//     transport (which writes through a 4 KiB bufio.Writer) is sent as one message
//     with WriteMessage, and each incoming message is read whole with ReadMessage;
//   - public connections are copied into their channels with io.Copy (32 KiB
//     writes, so 32 KiB SSH data packets).
//
// With oneWrite, the same records of a message leave in one write to the socket
// instead of one write each: the server's framing unchanged, only the number of
// segments the client receives, to measure what each of them costs the client.

// makePlain switches a freshly upgraded tunnel WebSocket to the plain mode.
func makePlain(c *wsConn, oneWrite bool) {
	c.plain = true
	if c.batch != nil {
		c.batch.direct.Store(true)
		if !oneWrite {
			c.batch = nil
		}
	}
}
