package main

import (
	"crypto"
	"crypto/rand"
	"crypto/rsa"
	"crypto/sha256"
	"encoding/base64"
	"encoding/hex"
	"encoding/json"
	"errors"
	"io"
	"mime"
	"net/http"
	"strings"
	"time"
)

const (
	amzJSON          = "application/x-amz-json-1.1"
	initiateAuthOp   = "AWSCognitoIdentityProviderService.InitiateAuth"
	maxRequestBody   = 1 << 20
	errNotAuthorized = "NotAuthorizedException"
	errInvalidParam  = "InvalidParameterException"
)

func randomHex(n int) string {
	b := make([]byte, n)
	if _, err := rand.Read(b); err != nil {
		panic(err)
	}
	return hex.EncodeToString(b)
}

func b64url(b []byte) string { return base64.RawURLEncoding.EncodeToString(b) }

// signJWT returns an RS256 JWT with the given claims.
func (s *Service) signJWT(claims map[string]any) string {
	h, _ := json.Marshal(map[string]string{"alg": "RS256", "kid": s.jwtKid, "typ": "JWT"})
	c, _ := json.Marshal(claims)
	signing := b64url(h) + "." + b64url(c)
	sum := sha256.Sum256([]byte(signing))
	sig, err := rsa.SignPKCS1v15(rand.Reader, s.jwtKey, crypto.SHA256, sum[:])
	if err != nil {
		panic(err)
	}
	return signing + "." + b64url(sig)
}

type tokenClaims struct {
	Sub      string `json:"sub"`
	Username string `json:"username"`
	ClientID string `json:"client_id"`
	TokenUse string `json:"token_use"`
	Exp      int64  `json:"exp"`
	Iat      int64  `json:"iat"`
}

// verifyAccessToken accepts only unexpired access tokens signed by this service.
func (s *Service) verifyAccessToken(tok string) (tokenClaims, error) {
	var c tokenClaims
	parts := strings.Split(tok, ".")
	if len(parts) != 3 {
		return c, errors.New("not a JWT")
	}
	sig, err := base64.RawURLEncoding.DecodeString(parts[2])
	if err != nil {
		return c, errors.New("bad signature encoding")
	}
	sum := sha256.Sum256([]byte(parts[0] + "." + parts[1]))
	if rsa.VerifyPKCS1v15(&s.jwtKey.PublicKey, crypto.SHA256, sum[:], sig) != nil {
		return c, errors.New("signature does not verify")
	}
	payload, err := base64.RawURLEncoding.DecodeString(parts[1])
	if err != nil {
		return c, errors.New("bad claims encoding")
	}
	if err := json.Unmarshal(payload, &c); err != nil {
		return c, errors.New("bad claims")
	}
	if c.TokenUse != "access" {
		return c, errors.New("not an access token")
	}
	if time.Now().Unix() >= c.Exp {
		return c, errors.New("token expired")
	}
	return c, nil
}

func (s *Service) getTokenLifetime() time.Duration {
	s.mu.Lock()
	defer s.mu.Unlock()
	return s.tokenLifetime
}

func (s *Service) getCertLifetime() time.Duration {
	s.mu.Lock()
	defer s.mu.Unlock()
	return s.certLifetime
}

// issueTokens returns an access token, an id token and ExpiresIn seconds
// (the lifetime, never below 0).
func (s *Service) issueTokens(u User) (access, id string, expiresIn int64) {
	now := time.Now()
	lifetime := s.getTokenLifetime()
	exp := now.Add(lifetime).Unix()
	access = s.signJWT(map[string]any{
		"sub": u.Sub, "username": u.Name, "client_id": s.cfg.ClientID, "token_use": "access",
		"scope": "aws.cognito.signin.user.admin", "auth_time": now.Unix(),
		"iss": s.info.IDPURL, "jti": randomHex(16), "exp": exp, "iat": now.Unix(),
	})
	id = s.signJWT(map[string]any{
		"sub": u.Sub, "email": u.Email, "email_verified": true, "cognito:username": u.Name,
		"aud": s.cfg.ClientID, "token_use": "id", "auth_time": now.Unix(),
		"iss": s.info.IDPURL, "jti": randomHex(16), "exp": exp, "iat": now.Unix(),
	})
	expiresIn = int64(lifetime / time.Second)
	if expiresIn < 0 {
		expiresIn = 0
	}
	return access, id, expiresIn
}

func (s *Service) newRefreshToken(user string) string {
	tok := randomHex(48)
	s.mu.Lock()
	s.refresh[tok] = user
	s.mu.Unlock()
	return tok
}

func (s *Service) refreshUser(tok string) (string, bool) {
	s.mu.Lock()
	defer s.mu.Unlock()
	u, ok := s.refresh[tok]
	return u, ok
}

// cloudHandler serves the identity provider ("/"), the gateway ("/gw/")
// and the sign-up page ("/signup").
func (s *Service) cloudHandler() http.Handler {
	mux := http.NewServeMux()
	mux.HandleFunc("/gw/", s.handleGateway)
	mux.HandleFunc("/signup", s.handleSignup)
	mux.HandleFunc("/", func(w http.ResponseWriter, r *http.Request) {
		if r.URL.Path != "/" {
			http.NotFound(w, r)
			return
		}
		s.handleIDP(w, r)
	})
	return mux
}

func writeAmzJSON(w http.ResponseWriter, status int, v any) {
	w.Header().Set("Content-Type", amzJSON)
	// set directly so the header names keep their usual spelling on the wire
	w.Header()["x-amzn-RequestId"] = []string{randomHex(16)}
	w.WriteHeader(status)
	_ = json.NewEncoder(w).Encode(v)
}

func writeAmzError(w http.ResponseWriter, status int, typ, msg string) {
	w.Header()["x-amzn-ErrorType"] = []string{typ}
	writeAmzJSON(w, status, map[string]string{"__type": typ, "message": msg})
}

func (s *Service) handleIDP(w http.ResponseWriter, r *http.Request) {
	body, _ := io.ReadAll(io.LimitReader(r.Body, maxRequestBody))
	status := s.initiateAuth(w, r, body)
	s.rec.with(func(rc *Records) { rc.IDP = capped(rc.IDP, httpRecord(r, body, status)) })
}

type authResult struct {
	AccessToken  string `json:"AccessToken"`
	ExpiresIn    int64  `json:"ExpiresIn"`
	IdToken      string `json:"IdToken"`
	RefreshToken string `json:"RefreshToken,omitempty"`
	TokenType    string `json:"TokenType"`
}

func (s *Service) initiateAuth(w http.ResponseWriter, r *http.Request, body []byte) int {
	fail := func(status int, typ, msg string) int {
		writeAmzError(w, status, typ, msg)
		return status
	}
	if to := s.faults.Get().IDPRedirect; to != "" {
		w.Header().Set("Location", to)
		w.WriteHeader(http.StatusTemporaryRedirect)
		return http.StatusTemporaryRedirect
	}
	if s.faults.Get().IDPUnavailable {
		return fail(http.StatusServiceUnavailable, "ServiceUnavailableException", "Service Unavailable")
	}
	if r.Method != http.MethodPost {
		return fail(http.StatusMethodNotAllowed, errInvalidParam, "only POST is served")
	}
	if t := r.Header.Get("X-Amz-Target"); t != initiateAuthOp {
		return fail(http.StatusBadRequest, "UnknownOperationException", "unknown operation "+t)
	}
	if mt, _, err := mime.ParseMediaType(r.Header.Get("Content-Type")); err != nil || mt != amzJSON {
		return fail(http.StatusBadRequest, errInvalidParam, "Content-Type must be "+amzJSON)
	}
	var req struct {
		AuthFlow       string
		ClientId       string
		AuthParameters map[string]string
	}
	if err := json.Unmarshal(body, &req); err != nil {
		return fail(http.StatusBadRequest, errInvalidParam, "malformed request body: "+err.Error())
	}
	if req.ClientId == "" {
		return fail(http.StatusBadRequest, errInvalidParam, "Missing required parameter ClientId")
	}
	if req.ClientId != s.cfg.ClientID {
		return fail(http.StatusBadRequest, "ResourceNotFoundException", "User pool client "+req.ClientId+" does not exist.")
	}
	switch req.AuthFlow {
	case "USER_PASSWORD_AUTH":
		name, pw := req.AuthParameters["USERNAME"], req.AuthParameters["PASSWORD"]
		if name == "" {
			return fail(http.StatusBadRequest, errInvalidParam, "Missing required parameter USERNAME")
		}
		if pw == "" {
			return fail(http.StatusBadRequest, errInvalidParam, "Missing required parameter PASSWORD")
		}
		u, ok := s.lookupUser(name)
		if !ok {
			return fail(http.StatusBadRequest, "UserNotFoundException", "User does not exist.")
		}
		if u.Password != pw {
			return fail(http.StatusBadRequest, errNotAuthorized, "Incorrect username or password.")
		}
		if s.faults.Get().NewPasswordRequired {
			writeAmzJSON(w, http.StatusOK, map[string]any{
				"ChallengeName": "NEW_PASSWORD_REQUIRED", "Session": randomHex(64), "ChallengeParameters": map[string]string{},
			})
			return http.StatusOK
		}
		access, id, exp := s.issueTokens(u)
		writeAmzJSON(w, http.StatusOK, map[string]any{
			"AuthenticationResult": authResult{AccessToken: access, ExpiresIn: exp, IdToken: id, RefreshToken: s.newRefreshToken(u.Name), TokenType: "Bearer"},
			"ChallengeParameters":  map[string]string{},
		})
		return http.StatusOK
	case "REFRESH_TOKEN_AUTH", "REFRESH_TOKEN":
		name, ok := s.refreshUser(req.AuthParameters["REFRESH_TOKEN"])
		if !ok {
			return fail(http.StatusBadRequest, errNotAuthorized, "Invalid Refresh Token")
		}
		u, ok := s.lookupUser(name)
		if !ok {
			return fail(http.StatusBadRequest, errNotAuthorized, "Invalid Refresh Token")
		}
		access, id, exp := s.issueTokens(u)
		writeAmzJSON(w, http.StatusOK, map[string]any{
			"AuthenticationResult": authResult{AccessToken: access, ExpiresIn: exp, IdToken: id, TokenType: "Bearer"},
			"ChallengeParameters":  map[string]string{},
		})
		return http.StatusOK
	case "":
		return fail(http.StatusBadRequest, errInvalidParam, "Missing required parameter AuthFlow")
	default:
		return fail(http.StatusBadRequest, errInvalidParam, "Unsupported AuthFlow "+req.AuthFlow)
	}
}
