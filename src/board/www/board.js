// The room board: one event stream keeps the room list current; each room
// event also refetches the exits and the occupancy, which change with it.
// Names are operator text and only ever reach the page as text nodes.
// window.Quadro hands the stream, the clock and the helpers to the roll
// call's scripts, loaded after this one.
"use strict";

(function () {
  const EXIT_LIMIT = 20;
  // Tests ask for a shorter interval (?status_ms=) rather than wait for it.
  const STATUS_CHECK_MS = overridden("status_ms", 15000);
  const RECONNECT_MS = 2000;
  // The board says how often a stream gets a sign of life (15 s unless
  // started for tests); a stream silent for 35 s of those, a half-open
  // connection that no error will ever end, is closed and opened anew.
  const SILENCE_PER_KEEP_ALIVE = 35 / 15;
  let silenceMs = 35000;
  const SVG = "http://www.w3.org/2000/svg";

  const el = (id) => document.getElementById(id);

  function overridden(name, fallback) {
    const value = Number(new URLSearchParams(window.location.search).get(name));
    return Number.isFinite(value) && value > 0 ? value : fallback;
  }
  // A value the database left NULL shows as a dash, never as "null".
  function shown(value) {
    return value === null || value === undefined ? "\u2014" : String(value);
  }
  // Only a real change touches the node: assistive technology announces
  // every write into a live region, even one of the same text.
  function setText(node, text) {
    if (node.textContent !== text) node.textContent = text;
  }
  function setHidden(node, hidden) {
    if (node.hidden !== hidden) node.hidden = hidden;
  }

  // The roll call's scripts hear the stream through these; one that throws
  // leaves the room board and the others alone.
  const hooks = {};
  function on(name, handler) {
    (hooks[name] = hooks[name] || []).push(handler);
  }
  function emit(name, value) {
    for (const handler of hooks[name] || []) {
      try { handler(value); } catch (error) { console.error(error); }
    }
  }

  const state = {
    room: null, // last /api/room document
    roomAt: null, // Date of its as_of
    status: null, // last /api/status document
    streamLost: null, // Date the board was first found unreachable
    occupancy: null,
  };

  function pad(n) {
    return String(n).padStart(2, "0");
  }
  function clock(d) {
    return pad(d.getHours()) + ":" + pad(d.getMinutes()) + ":" + pad(d.getSeconds());
  }
  function dateText(d) {
    return pad(d.getDate()) + "/" + pad(d.getMonth() + 1) + "/" + d.getFullYear();
  }
  function sameDay(a, b) {
    return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() &&
      a.getDate() === b.getDate();
  }
  // An instant in the viewer's local time: the clock alone when it is today,
  // day and month before it otherwise (the year only in the cell's title).
  function when(iso) {
    if (!iso) return null;
    const d = new Date(iso);
    if (isNaN(d.getTime())) return null;
    return sameDay(d, new Date()) ? clock(d) : pad(d.getDate()) + "/" + pad(d.getMonth() + 1) + " " + clock(d);
  }
  function timeCell(row, iso) {
    const text = when(iso);
    const td = cell(row, text === null ? "sem registro" : text, text === null ? "sem-dado" : "hora");
    if (text !== null) td.title = dateText(new Date(iso)) + " " + clock(new Date(iso));
  }
  function age(since) {
    let s = Math.max(0, Math.round((Date.now() - since.getTime()) / 1000));
    if (s < 60) return s + " s";
    const m = Math.floor(s / 60);
    s %= 60;
    if (m < 60) return m + " min " + pad(s) + " s";
    const h = Math.floor(m / 60);
    if (h < 48) return h + " h " + pad(m % 60) + " min";
    return Math.floor(h / 24) + " dias";
  }

  function cell(row, text, className) {
    const td = document.createElement("td");
    td.textContent = text;
    if (className) td.className = className;
    row.appendChild(td);
    return td;
  }
  function replaceRows(tbody, rows) {
    const fragment = document.createDocumentFragment();
    rows.forEach((r) => fragment.appendChild(r));
    tbody.replaceChildren(fragment);
  }

  function renderRoom(doc) {
    state.room = doc;
    // A board that has never reached the database has nothing to date.
    const at = doc.as_of ? new Date(doc.as_of) : null;
    state.roomAt = at && !isNaN(at.getTime()) ? at : null;
    const people = Array.isArray(doc.in_room) ? doc.in_room : [];
    replaceRows(el("lista-sala"), people.map((p) => {
      const tr = document.createElement("tr");
      cell(tr, p.name, "nome");
      cell(tr, shown(p.id), "numero");
      cell(tr, shown(p.hour), "numero");
      timeCell(tr, p.since);
      cell(tr, "", "so-impressao marcar");
      return tr;
    }));
    setText(el("contagem"), String(people.length));
    setText(el("contagem-rotulo"), people.length === 1 ? "pessoa" : "pessoas");
    el("sala-vazia").hidden = people.length !== 0;
    el("tabela-sala").hidden = people.length === 0;
    document.body.classList.toggle("lista-longa", people.length > 30);
    document.body.classList.toggle("lista-muito-longa", people.length > 80);
    document.body.classList.toggle("lista-enorme", people.length > 150);
    tick();
  }

  function renderExits(doc) {
    const exits = Array.isArray(doc.exits) ? doc.exits : [];
    replaceRows(el("lista-saidas"), exits.map((x) => {
      const tr = document.createElement("tr");
      cell(tr, x.name, "nome");
      cell(tr, shown(x.id), "numero");
      cell(tr, shown(x.hour), "numero");
      timeCell(tr, x.at);
      return tr;
    }));
    el("saidas-vazia").hidden = exits.length !== 0;
    el("tabela-saidas").hidden = exits.length === 0;
  }

  function svg(name, attributes, parent) {
    const node = document.createElementNS(SVG, name);
    for (const [k, v] of Object.entries(attributes)) node.setAttribute(k, String(v));
    if (parent) parent.appendChild(node);
    return node;
  }

  // A step line: the count holds from one point until the next.
  function renderOccupancy(doc) {
    state.occupancy = doc;
    el("sem-historico").hidden = true;
    el("grafico").hidden = false;
    const from = new Date(doc.from).getTime();
    const to = new Date(doc.to).getTime();
    const points = (Array.isArray(doc.points) ? doc.points : [])
      .map((p) => ({ t: new Date(p.at).getTime(), n: Number(p.count) }))
      .filter((p) => !isNaN(p.t) && !isNaN(p.n))
      .sort((a, b) => a.t - b.t);
    const box = el("grafico");
    if (isNaN(from) || isNaN(to) || to <= from) {
      box.replaceChildren();
      return;
    }
    // Drawn at the box's own size in pixels, so that text is never stretched.
    const W = Math.max(280, Math.round(box.clientWidth || 720));
    const H = W < 500 ? 170 : 220, left = 30, right = 14, top = 10, bottom = 24;
    const plotW = W - left - right, plotH = H - top - bottom;
    // Not Math.max(...points): a day of busy history would overflow the stack.
    const peak = points.reduce((most, p) => Math.max(most, p.n), 1);
    const step = peak <= 5 ? 1 : Math.ceil(peak / 5);
    const yMax = Math.ceil(peak / step) * step;
    const x = (t) => left + ((Math.min(Math.max(t, from), to) - from) / (to - from)) * plotW;
    const y = (n) => top + plotH - (n / yMax) * plotH;

    const chart = svg("svg", {
      viewBox: "0 0 " + W + " " + H, width: W, height: H, role: "img", class: "grafico-svg",
    });
    const label = svg("title", {}, chart);
    const current = points.length ? points[points.length - 1].n : 0;
    label.textContent = "Ocupação nas últimas 24 horas: no máximo " + peak + ", agora " + current;

    const grid = svg("g", { class: "grade" }, chart);
    for (let n = 0; n <= yMax; n += step) {
      svg("line", { x1: left, x2: W - right, y1: y(n), y2: y(n) }, grid);
      const t = svg("text", { x: left - 6, y: y(n) + 4, class: "eixo-y" }, grid);
      t.textContent = String(n);
    }
    // Marks on whole local hours, every three (six on a narrow screen).
    const every = W < 500 ? 6 : 3;
    const first = new Date(from);
    first.setMinutes(0, 0, 0);
    for (let h = first.getTime() + 3600000; h <= to; h += 3600000) {
      const d = new Date(h);
      if (d.getHours() % every !== 0) continue;
      svg("line", { x1: x(h), x2: x(h), y1: top, y2: top + plotH, class: "marca" }, grid);
      const t = svg("text", { x: x(h), y: H - 8, class: "eixo-x" }, grid);
      t.textContent = pad(d.getHours()) + "h";
    }

    if (points.length) {
      let d = "";
      let last = null;
      for (const p of points) {
        if (p.t > to) break;
        const px = x(p.t).toFixed(1), py = y(p.n).toFixed(1);
        d += last === null ? "M" + px + " " + py : "H" + px + "V" + py;
        last = p;
      }
      if (last !== null) {
        d += "H" + x(to).toFixed(1);
        const area = d + "V" + y(0).toFixed(1) + "H" + x(Math.max(points[0].t, from)).toFixed(1) + "Z";
        svg("path", { d: area, class: "area" }, chart);
        svg("path", { d: d, class: "linha" }, chart);
      }
    }
    box.replaceChildren(chart);
    el("grafico-nota").textContent = points.length
      ? "Máximo: " + peak + (peak === 1 ? " pessoa" : " pessoas") + "; agora " + current + "."
      : "Sem histórico nas últimas 24 horas.";
  }

  // The board answers 503 with the migrations to run where the database
  // keeps no history yet; there is nothing to draw until then.
  function renderNoHistory(doc) {
    state.occupancy = null;
    el("grafico").replaceChildren();
    el("grafico").hidden = true;
    el("grafico-nota").textContent = "";
    el("sem-historico-migracoes").textContent = doc.migrations.join(" e depois ");
    el("sem-historico").hidden = false;
  }

  function renderStatus(doc) {
    state.status = doc;
    tick();
    emit("status", doc);
  }
  // Any answer from the board proves it is reachable again, whether or not
  // the event stream noticed it was lost.
  function statusRead(doc) {
    state.streamLost = null;
    renderStatus(doc);
  }

  // The banners and the age of what is on screen, redrawn every second.
  // Each banner's alert holds only what changes with the state, so that a
  // screen reader says it once; the ticking ages sit outside it.
  function tick() {
    const st = state.status;
    const down = !!(st && st.database === "unreachable");
    setHidden(el("aviso-banco"), !down);
    document.body.classList.toggle("banco-fora", down);
    if (down) {
      const since = st.unreachable_since ? new Date(st.unreachable_since) : null;
      setText(el("aviso-banco-alerta"), since
        ? "Banco de dados inacessível desde " + when(st.unreachable_since)
        : "Banco de dados inacessível.");
      setText(el("aviso-banco-idade"), since ? " (há " + age(since) + ")." : "");
      const shownAt = st.as_of ? new Date(st.as_of) : state.roomAt;
      setText(el("aviso-banco-texto"), shownAt
        ? "A lista na tela é de " + when(shownAt.toISOString()) + ", há " + age(shownAt) +
          "; ela volta a se atualizar sozinha."
        : "Ainda não há dados; a tela se atualiza sozinha quando ele voltar.");
    }
    const lostBoard = state.streamLost !== null;
    setHidden(el("aviso-quadro"), !lostBoard);
    document.body.classList.toggle("quadro-fora", lostBoard);
    if (lostBoard) {
      setText(el("aviso-quadro-alerta"), "Quadro inacessível desde " + clock(state.streamLost) + ".");
      setText(el("aviso-quadro-texto"), "Há " + age(state.streamLost) +
        ". Tentando reconectar; a lista pode estar desatualizada.");
    }
    // A room document is dated by the change it brought; while the stream
    // and the database are fine the screen is current whatever that date.
    // Otherwise what is on screen is as old as the last poll that reached
    // the database, or the moment the board was lost.
    let dataAt = state.roomAt;
    if (down && st.as_of) dataAt = new Date(st.as_of);
    else if (state.streamLost !== null) dataAt = state.streamLost;
    if (dataAt) {
      const live = !down && state.streamLost === null;
      document.body.classList.toggle("ao-vivo", live);
      setText(el("atualizado"), live
        ? "Ao vivo – última mudança às " + when(dataAt.toISOString())
        : "Dados de " + when(dataAt.toISOString()) + " (há " + age(dataAt) + ")");
      // The roll call holds as of now while the page is live.
      const callAt = live ? new Date() : dataAt;
      const n = state.room && Array.isArray(state.room.in_room) ? state.room.in_room.length : 0;
      el("chamada-hora").textContent = "Chamada de " + dateText(callAt) + " às " + clock(callAt) +
        ": " + n + (n === 1 ? " pessoa" : " pessoas") + " na sala.";
    }
    emit("tick");
  }

  // Absolute, from the origin and the page's folder alone: a page opened as
  // http://name:pw@host/ resolves relative addresses with the credentials
  // in them, which fetch refuses outright (the browser keeps sending the
  // login either way). The folder is where a proxy serves the board, e.g.
  // /intercom/; the paths here are the board's own, from its root.
  function home() {
    return window.location.origin + window.location.pathname.replace(/[^/]*$/, "");
  }
  function api(path) {
    return home() + path.replace(/^\//, "");
  }
  function getJSON(path) {
    return fetch(api(path), { cache: "no-store", credentials: "same-origin" }).then((r) => {
      if (!r.ok) throw new Error(path + ": " + r.status);
      return r.json();
    });
  }
  // Answers to two quick changes may come back out of order; only the
  // latest request's answer is drawn.
  let sideRequest = 0;
  function refreshSide() {
    const mine = ++sideRequest;
    const latest = (render) => (doc) => { if (mine === sideRequest) render(doc); };
    getJSON("/api/exits?limit=" + EXIT_LIMIT).then(latest(renderExits)).catch(() => {});
    fetch(api("/api/occupancy"), { cache: "no-store", credentials: "same-origin" })
      .then((r) => r.json().then((doc) => ({ ok: r.ok, status: r.status, doc: doc })))
      .then(latest((answer) => {
        if (answer.ok) renderOccupancy(answer.doc);
        else if (answer.status === 503 && Array.isArray(answer.doc.migrations)) renderNoHistory(answer.doc);
      }))
      .catch(() => {});
  }
  function refreshStatus() {
    getJSON("/api/status").then(statusRead).catch(() => {});
  }

  let source = null;
  let retry = null;
  let heardAt = Date.now(); // the last event of the current stream

  function heard() {
    heardAt = Date.now();
  }

  function lost() {
    if (state.streamLost === null) state.streamLost = new Date();
    tick();
    emit("lost");
  }
  function reconnect() {
    if (source) source.close();
    source = null;
    clearTimeout(retry);
    retry = setTimeout(connect, RECONNECT_MS);
  }

  function connect() {
    heard();
    source = new EventSource(api("/api/events"));
    source.onopen = () => {
      heard();
      state.streamLost = null;
      refreshStatus();
      refreshSide();
      tick();
      emit("open");
    };
    source.onmessage = (e) => {
      heard();
      let doc;
      try { doc = JSON.parse(e.data); } catch (_) { return; }
      renderRoom(doc);
      refreshSide();
    };
    source.addEventListener("alive", (e) => {
      heard();
      const every = Number(e.data);
      if (Number.isFinite(every) && every > 0) silenceMs = every * SILENCE_PER_KEEP_ALIVE;
    });
    source.addEventListener("status", (e) => {
      heard();
      try { renderStatus(JSON.parse(e.data)); } catch (_) { /* a broken event changes nothing */ }
    });
    source.addEventListener("muster", (e) => {
      heard();
      let doc;
      try { doc = JSON.parse(e.data); } catch (_) { return; }
      emit("muster", doc);
    });
    source.onerror = () => {
      lost();
      // The browser retries a dropped stream by itself, but gives up for good
      // on an answer that is not a stream (a 5xx from a proxy, a 401).
      if (source.readyState === EventSource.CLOSED) reconnect();
    };
  }

  // Heartbeats are comments, which a page never sees; a stream that a dead
  // network left open is caught by asking for the status now and then.
  function checkBoard() {
    getJSON("/api/status").then(statusRead).catch(lost);
  }

  // What is on screen is as old as the last thing the stream said.
  function checkSilence() {
    if (!source || Date.now() - heardAt <= silenceMs) return;
    if (state.streamLost === null) state.streamLost = new Date(heardAt);
    tick();
    source.close();
    connect();
  }

  function stampPrint() {
    el("impresso-em").textContent = "Impresso em " + dateText(new Date()) + " às " + clock(new Date()) + ".";
  }

  // One short message at the foot of the screen, e.g. a write the board
  // refused; it stays a while, longer than it takes to read.
  let sayTimer = null;
  function say(text) {
    const box = el("mensagem");
    box.textContent = text;
    box.hidden = false;
    clearTimeout(sayTimer);
    sayTimer = setTimeout(() => { box.hidden = true; }, 8000);
  }

  function printing() {
    stampPrint();
    emit("print");
  }
  function printNow() {
    printing();
    window.print();
  }

  window.Quadro = {
    on, home, api, getJSON, el, say, printNow, setText, setHidden, shown, pad, clock, dateText, when, age, cell,
    // The last /api/status document; null until the first.
    status: () => state.status,
    peopleInRoom: () => (state.room && Array.isArray(state.room.in_room) ? state.room.in_room.length : null),
  };

  document.addEventListener("DOMContentLoaded", () => {
    el("imprimir").addEventListener("click", printNow);
    window.addEventListener("beforeprint", printing);
    connect();
    setInterval(tick, 1000);
    setInterval(checkSilence, 250);
    setInterval(checkBoard, STATUS_CHECK_MS);
    let resized = null;
    window.addEventListener("resize", () => {
      clearTimeout(resized);
      resized = setTimeout(() => { if (state.occupancy) renderOccupancy(state.occupancy); }, 150);
    });
  });
})();
