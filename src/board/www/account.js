// Who is looking at the board (GET /api/session): the name and role in the
// header, the logout button, and the one way the page writes: a JSON POST
// carrying the session's CSRF token. Without a session (a board too old for
// one, HTTP Basic without a token) the page reads only and shows no buttons.
"use strict";

(function () {
  const Q = window.Quadro;
  const ROLES = { marshal: "brigadista", viewer: "consulta" };
  const SESSION_CHECK_MS = 10000;
  let session = null; // {user, role, csrf}
  let loaded = false;
  const waiting = [];

  // A board without --users calls everyone "local": nobody to log out.
  function canLogOut() {
    return !!(session && session.csrf && session.user !== "local");
  }

  function show() {
    const known = !!(session && session.user);
    Q.setHidden(Q.el("quem"), !known);
    if (known) {
      Q.setText(Q.el("quem-nome"), session.user);
      Q.setText(Q.el("quem-papel"), ROLES[session.role] || session.role);
    }
    Q.setHidden(Q.el("sair"), !canLogOut());
  }

  // The session is gone (logged out elsewhere, 12 hours passed, the board
  // restarted): "/" shows the login again. At most once in a while, so that
  // a board that serves the page anyway cannot make it reload in a loop.
  function loggedOut() {
    const last = Number(sessionStorage.getItem("quadro-saiu") || 0);
    if (Date.now() - last < 30000) return;
    sessionStorage.setItem("quadro-saiu", String(Date.now()));
    window.location.assign(Q.home());
  }

  function load() {
    return fetch(Q.api("/api/session"), { cache: "no-store", credentials: "same-origin" })
      .then((r) => {
        if (r.status === 401) loggedOut();
        return r.ok ? r.json() : null;
      })
      .catch(() => null)
      .then((doc) => {
        if (doc && typeof doc.user === "string") session = doc;
        loaded = true;
        show();
        while (waiting.length) waiting.shift()(session);
        return session;
      });
  }

  // A board that answers but no longer knows the session (12 hours passed,
  // logged out elsewhere, restarted) looks lost to the stream; asked now and
  // then which it is.
  let checkedAt = 0;
  function stillLoggedIn() {
    if (!session || Date.now() - checkedAt < SESSION_CHECK_MS) return;
    checkedAt = Date.now();
    fetch(Q.api("/api/session"), { cache: "no-store", credentials: "same-origin" })
      .then((r) => { if (r.status === 401) loggedOut(); })
      .catch(() => {});
  }

  // An answer as {status, doc}; status 0 when the board was not reached.
  function post(path, body) {
    const headers = { "Content-Type": "application/json" };
    if (session && session.csrf) headers["X-CSRF-Token"] = session.csrf;
    return fetch(Q.api(path), {
      method: "POST", credentials: "same-origin", cache: "no-store", headers,
      body: body === undefined ? "{}" : JSON.stringify(body),
    }).then((r) => {
      if (r.status === 401) loggedOut();
      return r.json().catch(() => null).then((doc) => ({ status: r.status, doc }));
    }, () => ({ status: 0, doc: null }));
  }

  function logOut() {
    const button = Q.el("sair");
    button.disabled = true;
    post("/logout").then((answer) => {
      // fetch follows the answer's redirect to the login page: any answer
      // means the board heard it.
      if (answer.status !== 0 && answer.status !== 403) {
        window.location.assign(Q.home());
        return;
      }
      button.disabled = false;
      Q.say(answer.status === 0 ? "Sem conexão com o quadro: a saída não foi registrada."
        : "O quadro recusou a saída; recarregue a página e tente de novo.");
    });
  }

  Q.account = {
    // Calls back once the session is known (or known to be missing).
    ready(handler) {
      if (loaded) handler(session);
      else waiting.push(handler);
    },
    isMarshal: () => !!(session && session.role === "marshal"),
    user: () => (session ? session.user : null),
    post,
  };

  document.addEventListener("DOMContentLoaded", () => {
    Q.el("sair").addEventListener("click", logOut);
    Q.on("lost", stillLoggedIn);
    load();
  });
})();
