package main

import (
	"html/template"
	"net/http"
	"net/url"
	"strconv"
	"strings"
)

var signupPage = template.Must(template.New("signup").Parse(`<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Sign up</title></head>
<body>
<h1>Create your account</h1>
{{if .Error}}<p class="error" role="alert">{{.Error}}</p>{{end}}
<form method="post" action="/signup">
<input type="hidden" name="client_id" value="{{.ClientID}}">
<input type="hidden" name="redirect_uri" value="{{.RedirectURI}}">
<input type="hidden" name="response_type" value="{{.ResponseType}}">
<input type="hidden" name="scope" value="{{.Scope}}">
<label>Email <input type="email" name="email" value="{{.Email}}" required></label>
<label>Password <input type="password" name="password" required></label>
<button type="submit">Sign up</button>
</form>
</body></html>
`))

type signupForm struct {
	ClientID, RedirectURI, ResponseType, Scope, Email, Error string
}

// validRedirect accepts only http://localhost:PORT/... and
// http://127.0.0.1:PORT/... without credentials or fragment.
func validRedirect(raw string) bool {
	u, err := url.Parse(raw)
	if err != nil || u.Scheme != "http" || u.User != nil || u.Fragment != "" || u.Opaque != "" {
		return false
	}
	if strings.Contains(raw, "#") {
		return false
	}
	host, port := u.Hostname(), u.Port()
	if host != "localhost" && host != "127.0.0.1" {
		return false
	}
	if u.Host != host+":"+port {
		return false
	}
	n, err := strconv.Atoi(port)
	return err == nil && n > 0 && n < 65536
}

func (s *Service) handleSignup(w http.ResponseWriter, r *http.Request) {
	status := s.signup(w, r)
	var body []byte
	if r.Method == http.MethodPost {
		// the form fields, with the password masked
		form := url.Values{}
		for k, v := range r.PostForm {
			if k == "password" {
				v = []string{"***"}
			}
			form[k] = v
		}
		body = []byte(form.Encode())
	}
	s.rec.with(func(rc *Records) { rc.Signup = capped(rc.Signup, httpRecord(r, body, status)) })
}

func (s *Service) signup(w http.ResponseWriter, r *http.Request) int {
	page := func(status int, f signupForm) int {
		w.Header().Set("Content-Type", "text/html; charset=utf-8")
		w.WriteHeader(status)
		_ = signupPage.Execute(w, f)
		return status
	}
	bad := func(msg string) int {
		http.Error(w, msg, http.StatusBadRequest)
		return http.StatusBadRequest
	}
	switch r.Method {
	case http.MethodGet:
		q := r.URL.Query()
		f := signupForm{ClientID: q.Get("client_id"), RedirectURI: q.Get("redirect_uri"), ResponseType: q.Get("response_type"), Scope: q.Get("scope")}
		if f.ClientID != s.cfg.ClientID {
			return bad("unknown client_id")
		}
		if !validRedirect(f.RedirectURI) {
			return bad("redirect_uri must be http://localhost:PORT/... or http://127.0.0.1:PORT/...")
		}
		return page(http.StatusOK, f)
	case http.MethodPost:
		r.Body = http.MaxBytesReader(w, r.Body, maxRequestBody)
		if err := r.ParseForm(); err != nil {
			return bad("bad form")
		}
		f := signupForm{
			ClientID: r.PostForm.Get("client_id"), RedirectURI: r.PostForm.Get("redirect_uri"),
			ResponseType: r.PostForm.Get("response_type"), Scope: r.PostForm.Get("scope"),
			Email: strings.TrimSpace(r.PostForm.Get("email")),
		}
		if f.ClientID != s.cfg.ClientID {
			return bad("unknown client_id")
		}
		if !validRedirect(f.RedirectURI) {
			return bad("redirect_uri must be http://localhost:PORT/... or http://127.0.0.1:PORT/...")
		}
		password := r.PostForm.Get("password")
		if !strings.Contains(f.Email, "@") || strings.ContainsAny(f.Email, " :\t\r\n") {
			f.Error = "Enter a valid email address."
			return page(http.StatusBadRequest, f)
		}
		if password == "" {
			f.Error = "Enter a password."
			return page(http.StatusBadRequest, f)
		}
		if err := s.addUser(User{Name: f.Email, Password: password, Email: f.Email}); err != nil {
			f.Error = "An account with the given email already exists."
			return page(http.StatusConflict, f)
		}
		u, _ := s.lookupUser(f.Email)
		access, id, exp := s.issueTokens(u)
		frag := "id_token=" + url.QueryEscape(id) + "&access_token=" + url.QueryEscape(access) +
			"&token_type=Bearer&expires_in=" + strconv.FormatInt(exp, 10)
		w.Header().Set("Location", f.RedirectURI+"#"+frag)
		w.WriteHeader(http.StatusFound)
		return http.StatusFound
	}
	w.Header().Set("Allow", "GET, POST")
	http.Error(w, "method not allowed", http.StatusMethodNotAllowed)
	return http.StatusMethodNotAllowed
}
