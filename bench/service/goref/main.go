// A minimal Go net/http server: the reference that bench/service/run.sh
// measures `tolv-client serve` against. It answers GET /healthz and a
// cookie-guarded JSON route with bodies read from files (the bench copies
// serve's own replies into them), listens on 127.0.0.1 and prints its port.
//
//	goref -healthz FILE -routes FILE -cookie NAME=VALUE
package main

import (
	"crypto/subtle"
	"flag"
	"fmt"
	"log"
	"net"
	"net/http"
	"os"
	"strings"
)

func main() {
	healthzFile := flag.String("healthz", "", "body of GET /healthz")
	routesFile := flag.String("routes", "", "body of GET /api/agent/routes")
	cookie := flag.String("cookie", "", "the session cookie the JSON route needs, NAME=VALUE")
	flag.Parse()
	healthz, err := os.ReadFile(*healthzFile)
	if err != nil {
		log.Fatal(err)
	}
	routes, err := os.ReadFile(*routesFile)
	if err != nil {
		log.Fatal(err)
	}
	name, value, _ := strings.Cut(*cookie, "=")

	mux := http.NewServeMux()
	mux.HandleFunc("/healthz", func(w http.ResponseWriter, r *http.Request) {
		w.Header().Set("Content-Type", "application/json")
		w.Header().Set("Cache-Control", "no-store")
		w.Write(healthz)
	})
	mux.HandleFunc("/api/agent/routes", func(w http.ResponseWriter, r *http.Request) {
		c, err := r.Cookie(name)
		if err != nil || subtle.ConstantTimeCompare([]byte(c.Value), []byte(value)) != 1 {
			http.Error(w, "unauthorized", http.StatusUnauthorized)
			return
		}
		w.Header().Set("Content-Type", "application/json")
		w.Header().Set("Cache-Control", "no-store")
		w.Write(routes)
	})
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		log.Fatal(err)
	}
	fmt.Println(ln.Addr().(*net.TCPAddr).Port)
	log.Fatal(http.Serve(ln, mux))
}
