package main

import (
	"crypto"
	"crypto/x509"
	"encoding/base64"
	"encoding/json"
	"encoding/pem"
	"fmt"
	"net/http"
	"net/url"
	"strings"
	"testing"
	"time"
)

func jwtClaims(t *testing.T, tok string) map[string]any {
	t.Helper()
	parts := strings.Split(tok, ".")
	if len(parts) != 3 {
		t.Fatalf("not a JWT: %q", tok)
	}
	b, err := base64.RawURLEncoding.DecodeString(parts[1])
	if err != nil {
		t.Fatal(err)
	}
	var m map[string]any
	if err := json.Unmarshal(b, &m); err != nil {
		t.Fatal(err)
	}
	return m
}

func TestInitiateAuthErrors(t *testing.T) {
	s := startService(t, nil)
	cases := []struct {
		name    string
		headers map[string]string
		body    string
		errType string
		message string
	}{
		{"wrong password", amzHeaders, `{"AuthFlow":"USER_PASSWORD_AUTH","ClientId":"quillmoth-local-client","AuthParameters":{"USERNAME":"alice","PASSWORD":"nope"}}`,
			"NotAuthorizedException", "Incorrect username or password."},
		{"unknown user", amzHeaders, `{"AuthFlow":"USER_PASSWORD_AUTH","ClientId":"quillmoth-local-client","AuthParameters":{"USERNAME":"bob","PASSWORD":"x"}}`,
			"UserNotFoundException", "User does not exist."},
		{"unknown client", amzHeaders, `{"AuthFlow":"USER_PASSWORD_AUTH","ClientId":"other","AuthParameters":{"USERNAME":"alice","PASSWORD":"x"}}`,
			"ResourceNotFoundException", ""},
		{"bad refresh token", amzHeaders, `{"AuthFlow":"REFRESH_TOKEN_AUTH","ClientId":"quillmoth-local-client","AuthParameters":{"REFRESH_TOKEN":"forged"}}`,
			"NotAuthorizedException", "Invalid Refresh Token"},
		{"empty refresh token", amzHeaders, `{"AuthFlow":"REFRESH_TOKEN_AUTH","ClientId":"quillmoth-local-client","AuthParameters":{}}`,
			"NotAuthorizedException", "Invalid Refresh Token"},
		{"malformed body", amzHeaders, `{"AuthFlow":`, "InvalidParameterException", ""},
		{"missing password", amzHeaders, `{"AuthFlow":"USER_PASSWORD_AUTH","ClientId":"quillmoth-local-client","AuthParameters":{"USERNAME":"alice"}}`,
			"InvalidParameterException", ""},
		{"plain JSON content type", map[string]string{"X-Amz-Target": initiateAuthOp, "Content-Type": "application/json"},
			`{"AuthFlow":"USER_PASSWORD_AUTH","ClientId":"quillmoth-local-client","AuthParameters":{"USERNAME":"alice","PASSWORD":"x"}}`,
			"InvalidParameterException", ""},
	}
	for _, tc := range cases {
		t.Run(tc.name, func(t *testing.T) {
			a := doRequest(t, httpsClient(t, s), "POST", s.Info().IDPURL, tc.headers, tc.body)
			if a.status != 400 {
				t.Fatalf("status %d: %s", a.status, a.body)
			}
			if got := a.header.Get("x-amzn-ErrorType"); got != tc.errType {
				t.Errorf("x-amzn-ErrorType %q", got)
			}
			m := a.json(t)
			if m["__type"] != tc.errType {
				t.Errorf("__type %v", m["__type"])
			}
			if msg, _ := m["message"].(string); msg == "" || (tc.message != "" && msg != tc.message) {
				t.Errorf("message %q", msg)
			}
		})
	}
}

func TestInitiateAuthTokensAndRefresh(t *testing.T) {
	s := startService(t, nil)
	a := initiateAuth(t, s, passwordAuth(testUserName, testPassword))
	if a.status != 200 || a.header.Get("Content-Type") != amzJSON {
		t.Fatalf("%d %q %s", a.status, a.header.Get("Content-Type"), a.body)
	}
	res := a.json(t)["AuthenticationResult"].(map[string]any)
	if res["TokenType"] != "Bearer" || res["ExpiresIn"] != float64(3600) || res["RefreshToken"] == "" {
		t.Fatalf("AuthenticationResult %v", res)
	}
	access := jwtClaims(t, res["AccessToken"].(string))
	id := jwtClaims(t, res["IdToken"].(string))
	if access["token_use"] != "access" || access["username"] != testUserName || access["client_id"] != "quillmoth-local-client" {
		t.Errorf("access claims %v", access)
	}
	if id["token_use"] != "id" || id["email"] != testEmail || id["cognito:username"] != testUserName || id["aud"] != "quillmoth-local-client" {
		t.Errorf("id claims %v", id)
	}
	if access["sub"] == "" || access["sub"] != id["sub"] {
		t.Errorf("sub differs: %v / %v", access["sub"], id["sub"])
	}
	if exp := access["exp"].(float64) - access["iat"].(float64); exp != 3600 {
		t.Errorf("exp-iat %v", exp)
	}

	r := initiateAuth(t, s, map[string]any{
		"AuthFlow": "REFRESH_TOKEN_AUTH", "ClientId": "quillmoth-local-client",
		"AuthParameters": map[string]string{"REFRESH_TOKEN": res["RefreshToken"].(string)},
	})
	if r.status != 200 {
		t.Fatalf("refresh: %d %s", r.status, r.body)
	}
	refreshed := r.json(t)["AuthenticationResult"].(map[string]any)
	if _, has := refreshed["RefreshToken"]; has {
		t.Error("a refresh answer must not carry a refresh token")
	}
	if jwtClaims(t, refreshed["AccessToken"].(string))["sub"] != access["sub"] {
		t.Error("refreshed token is for another subject")
	}

	setFaults(t, s, `{"new-password-required":true}`)
	c := initiateAuth(t, s, passwordAuth(testUserName, testPassword)).json(t)
	if c["ChallengeName"] != "NEW_PASSWORD_REQUIRED" || c["Session"] == "" || c["AuthenticationResult"] != nil {
		t.Errorf("challenge answer %v", c)
	}

	setFaults(t, s, `{"new-password-required":false,"idp-unavailable":true}`)
	if a := initiateAuth(t, s, passwordAuth(testUserName, testPassword)); a.status != 503 {
		t.Errorf("unavailable: %d %s", a.status, a.body)
	}
	setFaults(t, s, `{"idp-unavailable":false}`)
	if a := initiateAuth(t, s, passwordAuth(testUserName, testPassword)); a.status != 200 {
		t.Errorf("available again: %d %s", a.status, a.body)
	}
}

func TestGatewayAuthorization(t *testing.T) {
	s := startService(t, nil)
	good := login(t, s)
	idToken := initiateAuth(t, s, passwordAuth(testUserName, testPassword)).json(t)["AuthenticationResult"].(map[string]any)["IdToken"].(string)
	other := startService(t, nil) // same claims, different signing key
	foreign := login(t, other)
	control(t, s, "POST", "/token-lifetime", `{"lifetime":"-1h"}`)
	expired := login(t, s)
	parts := strings.Split(good, ".")
	tampered := parts[0] + "." + b64url([]byte(`{"sub":"x","token_use":"access","exp":99999999999}`)) + "." + parts[2]

	for _, tc := range []struct{ name, token string }{
		{"no token", ""}, {"expired", expired}, {"other issuer", foreign}, {"id token", idToken}, {"tampered claims", tampered}, {"garbage", "abc"},
	} {
		t.Run(tc.name, func(t *testing.T) {
			a := gatewayCall(t, s, configureTunnelOp, tc.token, `{}`)
			if a.status != 401 || a.json(t)["message"] == nil {
				t.Fatalf("%d %s", a.status, a.body)
			}
		})
	}
	if a := gatewayCall(t, s, configureTunnelOp, good, `{"expire":36000}`); a.status != 200 {
		t.Fatalf("valid token refused: %d %s", a.status, a.body)
	}
	rec := records(t, s).Gateway
	if len(rec) != 7 || rec[6].Body != `{"expire":36000}` || rec[6].Headers["Authorization"][0] != "Bearer "+good {
		t.Errorf("gateway records %+v", rec)
	}
}

func TestConfigureTunnelAndCertificate(t *testing.T) {
	s := startService(t, nil)
	first, second := configureTunnel(t, s), configureTunnel(t, s)
	if !first.Success || first.Server != s.Info().TunnelServer || first.Port == 0 || first.Port == second.Port || first.TunnelID == second.TunnelID {
		t.Fatalf("allocations %+v %+v", first, second)
	}
	label := strings.TrimSuffix(first.Subdomain, ".quillmoth.test")
	if label == first.Subdomain || !labelRE.MatchString(label) {
		t.Fatalf("subdomain %q", first.Subdomain)
	}
	if first.UserID != userSub(testUserName) {
		t.Errorf("userId %q is not the token subject", first.UserID)
	}
	if !s.checkPair(first.UserID, first.TunnelID) {
		t.Error("allocation not registered with the tunnel server")
	}

	token := login(t, s)
	for _, tc := range []struct {
		keyType  string
		lifetime string
		valid    bool
	}{{"", "720h", true}, {"rsa", "720h", true}, {"", "-1h", false}} {
		setFaults(t, s, `{"cert-key-type":"`+tc.keyType+`"}`)
		control(t, s, "POST", "/cert-lifetime", `{"lifetime":"`+tc.lifetime+`"}`)
		a := gatewayCall(t, s, getCertificateOp, token, `{"subdomain":"`+label+`"}`)
		if a.status != 200 {
			t.Fatalf("%+v: %d %s", tc, a.status, a.body)
		}
		var res struct {
			Certificate string `json:"certificate"`
			PrivateKey  string `json:"private_key"`
		}
		if err := json.Unmarshal(a.body, &res); err != nil {
			t.Fatal(err)
		}
		block, _ := pem.Decode([]byte(res.Certificate))
		cert, err := x509.ParseCertificate(block.Bytes)
		if err != nil {
			t.Fatal(err)
		}
		for _, name := range []string{first.Subdomain, "localhost", "127.0.0.1", "::1"} {
			_, err := cert.Verify(x509.VerifyOptions{DNSName: name, Roots: caPool(t, s), CurrentTime: time.Now()})
			if (err == nil) != tc.valid {
				t.Errorf("%+v: verify %s: %v", tc, name, err)
			}
		}
		keyBlock, _ := pem.Decode([]byte(res.PrivateKey))
		if keyBlock == nil {
			t.Fatalf("no key PEM: %q", res.PrivateKey)
		}
		key, err := x509.ParsePKCS8PrivateKey(keyBlock.Bytes)
		if tc.keyType == "rsa" {
			key, err = x509.ParsePKCS1PrivateKey(keyBlock.Bytes)
		}
		if err != nil {
			t.Fatal(err)
		}
		if pub := key.(crypto.Signer).Public(); !pub.(interface{ Equal(crypto.PublicKey) bool }).Equal(cert.PublicKey) {
			t.Errorf("%+v: key does not match certificate", tc)
		}
	}
}

func TestGatewayModes(t *testing.T) {
	s := startService(t, nil)
	token := login(t, s)
	for _, tc := range []struct {
		mode   string
		status int
		valid  bool
	}{{"unauthorized", 401, true}, {"created", 201, true}, {"malformed", 200, false}, {"unavailable", 503, true}, {"", 200, true}} {
		setFaults(t, s, `{"gateway-mode":"`+tc.mode+`"}`)
		for _, op := range []string{configureTunnelOp, getCertificateOp} {
			a := gatewayCall(t, s, op, token, `{"subdomain":"abc"}`)
			if a.status != tc.status || json.Valid(a.body) != tc.valid {
				t.Errorf("mode %q %s: %d %s", tc.mode, op, a.status, a.body)
			}
		}
	}
	if a := control(t, s, "POST", "/fault", `{"gateway-mode":"sometimes"}`); a.status != 400 {
		t.Errorf("bad mode accepted: %d", a.status)
	}
	if a := control(t, s, "POST", "/fault", `{"no-such-switch":true}`); a.status != 400 {
		t.Errorf("unknown switch accepted: %d", a.status)
	}
}

func TestGatewayClockOffset(t *testing.T) {
	s := startService(t, nil)
	setFaults(t, s, `{"gateway-clock-offset-s":-600}`)
	a := gatewayCall(t, s, configureTunnelOp, "", `{}`)
	date, err := http.ParseTime(a.header.Get("Date"))
	if err != nil {
		t.Fatalf("Date %q: %v", a.header.Get("Date"), err)
	}
	if off := time.Until(date); off > -590*time.Second || off < -610*time.Second {
		t.Errorf("Date is %v off, want about -10m", off)
	}
}

func TestSignup(t *testing.T) {
	s := startService(t, nil)
	c := httpsClient(t, s)
	for i, tc := range []struct {
		redirect string
		ok       bool
	}{
		{"http://localhost:8123/callback", true},
		{"http://127.0.0.1:8123/", true},
		{"http://localhost/callback", false},
		{"https://localhost:8123/", false},
		{"http://evil.example:8123/", false},
		{"http://localhost:8123@evil.example/", false},
		{"http://localhost.evil.example:8123/", false},
		{"//evil.example/", false},
	} {
		email := fmt.Sprintf("user%d@example.com", i)
		q := url.Values{"client_id": {"quillmoth-local-client"}, "response_type": {"token"}, "scope": {"openid"}, "redirect_uri": {tc.redirect}}
		a := doRequest(t, c, "GET", s.Info().SignupURL+"/signup?"+q.Encode(), nil, "")
		if (a.status == 200) != tc.ok {
			t.Errorf("GET with %q: %d", tc.redirect, a.status)
		}
		form := url.Values{"client_id": {"quillmoth-local-client"}, "redirect_uri": {tc.redirect}, "email": {email}, "password": {"pw"}}
		a = doRequest(t, c, "POST", s.Info().SignupURL+"/signup", map[string]string{"Content-Type": "application/x-www-form-urlencoded"}, form.Encode())
		if (a.status == 302) != tc.ok {
			t.Errorf("POST with %q: %d %s", tc.redirect, a.status, a.header.Get("Location"))
		}
	}

	form := url.Values{"client_id": {"quillmoth-local-client"}, "redirect_uri": {"http://127.0.0.1:9999/cb"}, "email": {"carol@example.com"}, "password": {"pw1"}}
	a := doRequest(t, c, "POST", s.Info().SignupURL+"/signup", map[string]string{"Content-Type": "application/x-www-form-urlencoded"}, form.Encode())
	loc, err := url.Parse(a.header.Get("Location"))
	if a.status != 302 || err != nil || loc.Host != "127.0.0.1:9999" || loc.Path != "/cb" {
		t.Fatalf("%d %q", a.status, a.header.Get("Location"))
	}
	frag, _ := url.ParseQuery(loc.Fragment)
	if frag.Get("token_type") != "Bearer" || frag.Get("expires_in") != "3600" || jwtClaims(t, frag.Get("id_token"))["email"] != "carol@example.com" {
		t.Errorf("fragment %v", frag)
	}
	if _, err := s.verifyAccessToken(frag.Get("access_token")); err != nil {
		t.Errorf("access token: %v", err)
	}
	if a := initiateAuth(t, s, passwordAuth("carol@example.com", "pw1")); a.status != 200 {
		t.Errorf("new user cannot log in: %d %s", a.status, a.body)
	}
	if a := doRequest(t, c, "POST", s.Info().SignupURL+"/signup", map[string]string{"Content-Type": "application/x-www-form-urlencoded"}, form.Encode()); a.status == 302 {
		t.Error("the same email signed up twice")
	}
}
