#!/usr/bin/env python3
"""A loopback stand-in for the GitHub REST API, as far as the server uses it.

Answers GET /user, GET /repos/<owner>/<repo> and GET /user/repos for tokens
given on the command line, checks the three request headers (Authorization
"Bearer <token>", Accept "application/vnd.github+json", X-GitHub-Api-Version
"2022-11-28"; a request without them gets 400), and records every request
it sees (GET /_requests answers the record as a JSON array, not recorded
itself).

Options:
  --user <token>=<login>:<id>:<scopes>   a token and its user (id 0 or an
                                         empty login leave the key out);
                                         scopes go verbatim in X-OAuth-Scopes
  --repo <owner>/<name>[=<clone url>]    a repository every token reaches;
                                         clone URL https://github.com/<owner>/<name>.git
                                         unless given, default branch main
  --bare-repo <owner>/<name>             a repository without default_branch
  --status <code>                        answer every API request with this
                                         status (401, 403, 404, 500, 204, ...)
  --port <n>                             0 (default) picks a free port
  --watch-stdin                          exit when standard input closes (the
                                         test that started it is gone)

The port goes on the first line of standard output.
"""

import argparse
import json
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote, urlsplit

_lock = threading.Lock()
_requests = []


class Config:
    users = {}  # token -> (login, id, scopes)
    repos = []  # dicts as GitHub answers them
    status = 0


def _repo(spec, bare, next_id):
    name, _, clone = spec.partition("=")
    owner, _, repo = name.partition("/")
    out = {
        "id": next_id,
        "full_name": owner + "/" + repo,
        "name": repo,
        "owner": {"login": owner, "id": next_id + 1000},
        "clone_url": clone or "https://github.com/%s/%s.git" % (owner, repo),
        "private": False,
        "visibility": "public",
    }
    if not bare:
        out["default_branch"] = "main"
    return out


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _send(self, status, body=None, headers=None):
        data = b"" if status == 204 else json.dumps(body if body is not None else {}).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/_requests":
            with _lock:
                self._send(200, _requests)
            return
        with _lock:
            _requests.append({
                "method": "GET",
                "path": self.path,
                "authorization": self.headers.get("Authorization", ""),
                "accept": self.headers.get("Accept", ""),
                "api_version": self.headers.get("X-GitHub-Api-Version", ""),
            })
        if Config.status:
            self._send(Config.status, {"message": "forced status"})
            return
        if (self.headers.get("Accept") != "application/vnd.github+json"
                or self.headers.get("X-GitHub-Api-Version") != "2022-11-28"):
            self._send(400, {"message": "missing GitHub headers"})
            return
        auth = self.headers.get("Authorization", "")
        token = auth[len("Bearer "):] if auth.startswith("Bearer ") else None
        user = Config.users.get(token) if token else None
        if user is None:
            self._send(401, {"message": "Bad credentials"})
            return
        login, uid, scopes = user
        split = urlsplit(self.path)
        path, query = split.path, split.query
        if path == "/user":
            body = {}
            if uid:
                body["id"] = uid
            if login:
                body["login"] = login
            self._send(200, body, {"X-OAuth-Scopes": scopes})
            return
        if path == "/user/repos":
            if query != "affiliation=owner,collaborator,organization_member&per_page=100&sort=updated":
                self._send(400, {"message": "unexpected query"})
                return
            self._send(200, Config.repos)
            return
        parts = path.split("/")
        if len(parts) == 4 and parts[1] == "repos":
            owner, name = unquote(parts[2]), unquote(parts[3])
            for r in Config.repos:
                if (r["owner"]["login"].lower() == owner.lower()
                        and r["name"].lower() == name.lower()):
                    self._send(200, r)
                    return
        self._send(404, {"message": "Not Found"})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--user", action="append", default=[])
    parser.add_argument("--repo", action="append", default=[])
    parser.add_argument("--bare-repo", action="append", default=[])
    parser.add_argument("--status", type=int, default=0)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--watch-stdin", action="store_true")
    args = parser.parse_args()
    for spec in args.user:
        token, _, rest = spec.partition("=")
        login, _, rest = rest.partition(":")
        uid, _, scopes = rest.partition(":")
        Config.users[token] = (login, int(uid or "0"), scopes)
    next_id = 1000
    for spec in args.repo:
        next_id += 1
        Config.repos.append(_repo(spec, False, next_id))
    for spec in args.bare_repo:
        next_id += 1
        Config.repos.append(_repo(spec, True, next_id))
    Config.status = args.status
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    print(server.server_address[1], flush=True)
    if args.watch_stdin:
        def watch():
            sys.stdin.read()
            os._exit(0)
        threading.Thread(target=watch, daemon=True).start()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    sys.exit(0)


if __name__ == "__main__":
    main()
