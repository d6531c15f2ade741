package main

import (
	"bytes"
	"errors"
	"io"
	"net"
	"sync"
	"time"

	"github.com/gorilla/websocket"
)

// wsConn carries a byte stream over a WebSocket: reads return the payloads
// of binary messages joined in order, each Write sends one binary message.
// Reads stream each message as its frames arrive; with whole set, a message
// is read into memory to its end before any of it is returned.
type wsConn struct {
	ws    *websocket.Conn
	whole bool
	plain bool      // see makePlain
	r     io.Reader // current message, nil between messages
	wmu   sync.Mutex
	batch *batchConn // the socket under TLS, if it batches: a message goes out in one write
}

var _ net.Conn = (*wsConn)(nil)

func newWSConn(ws *websocket.Conn) *wsConn { return &wsConn{ws: ws} }

func (c *wsConn) Read(p []byte) (int, error) {
	for {
		if c.r == nil && c.plain {
			if err := c.readMessage(); err != nil {
				return 0, err
			}
		}
		if c.r == nil {
			mt, r, err := c.ws.NextReader()
			if err != nil {
				if websocket.IsCloseError(err, websocket.CloseNormalClosure, websocket.CloseGoingAway) {
					return 0, io.EOF
				}
				return 0, err
			}
			if mt != websocket.BinaryMessage {
				return 0, errors.New("websocket: text message on a binary stream")
			}
			if c.whole {
				b, err := io.ReadAll(r)
				if err != nil {
					return 0, err
				}
				r = bytes.NewReader(b)
			}
			c.r = r
		}
		n, err := c.r.Read(p)
		if err == io.EOF {
			c.r = nil
			if n > 0 {
				return n, nil
			}
			continue
		}
		return n, err
	}
}

// readMessage reads the next message whole with ReadMessage (plain mode).
func (c *wsConn) readMessage() error {
	mt, b, err := c.ws.ReadMessage()
	if err != nil {
		if websocket.IsCloseError(err, websocket.CloseNormalClosure, websocket.CloseGoingAway) {
			return io.EOF
		}
		return err
	}
	if mt != websocket.BinaryMessage {
		return errors.New("websocket: text message on a binary stream")
	}
	c.r = bytes.NewReader(b)
	return nil
}

func (c *wsConn) Write(p []byte) (int, error) {
	c.wmu.Lock()
	defer c.wmu.Unlock()
	if c.batch != nil {
		c.batch.hold()
	}
	err := c.ws.WriteMessage(websocket.BinaryMessage, p)
	if c.batch != nil {
		if ferr := c.batch.release(); err == nil {
			err = ferr
		}
	}
	if err != nil {
		return 0, err
	}
	return len(p), nil
}

// Close sends a close frame (best effort, bounded) and closes the socket.
func (c *wsConn) Close() error {
	_ = c.ws.WriteControl(websocket.CloseMessage,
		websocket.FormatCloseMessage(websocket.CloseNormalClosure, ""), time.Now().Add(time.Second))
	return c.ws.Close()
}

func (c *wsConn) LocalAddr() net.Addr  { return c.ws.LocalAddr() }
func (c *wsConn) RemoteAddr() net.Addr { return c.ws.RemoteAddr() }

func (c *wsConn) SetDeadline(t time.Time) error {
	if err := c.ws.SetReadDeadline(t); err != nil {
		return err
	}
	return c.ws.SetWriteDeadline(t)
}
func (c *wsConn) SetReadDeadline(t time.Time) error  { return c.ws.SetReadDeadline(t) }
func (c *wsConn) SetWriteDeadline(t time.Time) error { return c.ws.SetWriteDeadline(t) }
