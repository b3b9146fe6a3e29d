// The roll call: the open muster as every viewer sees it, the marshals'
// taps, its report once closed and the list of past ones. Each answer and
// each "muster" event carries the whole document; the page draws the newest
// it has seen. Names reach the page as text only.
//
// This file holds the state, the documents it accepts, the reading of the
// board's state and the writes (start, mark, add, close). The list's rows
// are in muster_rows.js, the report and past musters in muster_report.js;
// the three share window.QuadroChamada, which this one, loaded first, makes.
"use strict";

(function () {
  const Q = window.Quadro;
  const el = Q.el;

  const STATUS = {
    unknown: { one: "Não localizado", rank: 0 },
    help: { one: "Precisa de ajuda", button: "Ajuda", rank: 1 },
    safe: { one: "A salvo", button: "A salvo", rank: 2 },
    absent: { one: "Ausente", button: "Ausente", rank: 3 },
  };
  const ORDER = ["unknown", "help", "safe", "absent"];
  const KIND = { drill: "Simulado", real: "Emergência real" };
  const PAST_LIMIT = 20;

  const collator = new Intl.Collator("pt-BR", { sensitivity: "base", numeric: true });

  // What the roll call's files share: the state below, and the helpers and
  // drawings each file adds to it.
  const C = window.QuadroChamada = {
    live: null, // the open muster's document
    report: null, // the document in the report view
    reportId: null, // the muster the report view asks for
    sending: new Map(), // person -> status a tap asked for, not answered yet
  };

  let ready = false; // the session is known: the views may be drawn
  let settled = false; // the board's state has been read once
  let skew = 0; // the board's clock minus this one's, in ms

  function plural(n, one, many) {
    return n + " " + (n === 1 ? one : many);
  }
  function statusOf(name) {
    return STATUS[name] ? name : "unknown";
  }
  // A roster row the console left without a name has none here either.
  function nameOf(p) {
    return p.name === null || p.name === undefined ? "" : String(p.name);
  }
  function shownName(p) {
    return nameOf(p) || "(sem nome)";
  }
  function fold(text) {
    return String(text).normalize("NFD").replace(/[\u0300-\u036f]/g, "").toLowerCase();
  }
  function logLength(doc) {
    return Array.isArray(doc.log) ? doc.log.length : 0;
  }
  function people(doc) {
    return Array.isArray(doc.people) ? doc.people : [];
  }
  function counts(doc) {
    const c = doc.counts || {};
    const out = {};
    for (const s of ORDER) out[s] = Number(c[s]) || 0;
    return out;
  }
  function isMuster(doc) {
    return !!doc && typeof doc === "object" && Number.isInteger(doc.id);
  }
  // Answers and events may cross: the log only grows, and a closed muster
  // never opens again, so the longer log is the newer state.
  function older(doc, than) {
    if (!than || doc.id !== than.id) return false;
    if (than.closed_at && !doc.closed_at) return true;
    return logLength(doc) < logLength(than);
  }
  function byStatusThenName(a, b) {
    return STATUS[statusOf(a.status)].rank - STATUS[statusOf(b.status)].rank ||
      collator.compare(nameOf(a), nameOf(b)) || a.person - b.person;
  }
  function getJSONOrNull(path) {
    return fetch(Q.api(path), { cache: "no-store", credentials: "same-origin" })
      .then((r) => (r.ok ? r.json() : { missing: r.status }));
  }

  // Any muster document, from wherever it came.
  function accept(doc) {
    if (!isMuster(doc)) return;
    if (older(doc, C.live) || older(doc, C.report)) return;
    if (C.report && C.report.id === doc.id) C.report = doc;
    if (!doc.closed_at) {
      const isNew = !C.live || C.live.id !== doc.id;
      C.live = doc;
      // One started while this page watched takes the screen from an old
      // report; one found open at load leaves a report asked for alone.
      if (isNew && settled && C.reportId !== null && C.reportId !== doc.id) C.leaveReport();
    } else if (C.live && C.live.id === doc.id) {
      // Closed while on screen: everyone watching gets its report, and a
      // question about it has no more object.
      C.live = null;
      C.clearRows();
      for (const dialog of document.querySelectorAll("dialog[open]")) dialog.close();
      fetchCurrent();
      if (ready) C.openReportOf(doc);
    }
    draw();
  }

  function draw() {
    if (!ready) return;
    drawLive();
    if (C.report && C.reportId === C.report.id) C.drawReport(C.report);
    const marshal = Q.account.isMarshal();
    Q.setHidden(el("iniciar"), !marshal || C.live !== null || !settled);
    const muster = C.live !== null || C.reportId !== null;
    Q.setText(el("imprimir"), muster ? "Imprimir chamada" : "Imprimir lista");
    // What paper gets: the muster on screen, else the room's roll call.
    document.body.classList.toggle("imprime-chamada", muster);
  }

  // ---- the open muster ---------------------------------------------------

  function drawLive() {
    const doc = C.live;
    Q.setHidden(el("chamada"), doc === null);
    document.body.classList.toggle("chamada-real", !!doc && doc.kind === "real");
    if (doc === null) return;
    const marshal = Q.account.isMarshal();
    Q.setText(el("titulo-chamada"), "Chamada em andamento \u2013 " + (KIND[doc.kind] || doc.kind));
    Q.setText(el("chamada-inicio"), "Iniciada às " + (Q.when(doc.started_at) || "\u2014") +
      (doc.started_by ? " por " + doc.started_by : "") + ",");
    Q.setHidden(el("chamada-nota"), !doc.note);
    Q.setText(el("chamada-nota"), doc.note || "");
    const noRoster = !doc.roster_as_of;
    Q.setHidden(el("chamada-lista"), !noRoster);
    Q.setText(el("chamada-lista"), noRoster
      ? "O quadro ainda não tinha lido a sala: a lista começou vazia. Adicione quem está no ponto de encontro."
      : "");
    const c = counts(doc);
    for (const s of ORDER) Q.setText(el("conta-" + s), String(c[s]));
    Q.setHidden(el("chamada-acoes"), !marshal);
    drawDatabase();
    drawElapsed();
    C.drawRows(doc, marshal);
  }

  function drawElapsed() {
    if (!C.live) return;
    const started = new Date(C.live.started_at);
    if (isNaN(started.getTime())) return;
    Q.setText(el("chamada-decorrido"), "há " + Q.age(new Date(started.getTime() - skew)));
  }

  // The database's state as the board says it, and what waits for it.
  function drawDatabase() {
    if (!C.live) return;
    const st = Q.status();
    const down = !!(st && st.database === "unreachable");
    const pending = Number(C.live.pending) || 0;
    const waits = plural(pending, "ação aguarda", "ações aguardam") + " gravação";
    Q.setHidden(el("chamada-banco"), !down && pending === 0);
    document.body.classList.toggle("chamada-sem-banco", down);
    if (down) {
      Q.setText(el("chamada-banco-titulo"), "Banco de dados inacessível.");
      Q.setText(el("chamada-banco-texto"), (pending ? waits + ". " : "") +
        "A chamada continua; o quadro grava tudo no banco quando ele voltar.");
    } else if (pending) {
      Q.setText(el("chamada-banco-titulo"), "Gravando no banco de dados:");
      Q.setText(el("chamada-banco-texto"), waits + ".");
    }
  }

  // ---- writes ------------------------------------------------------------

  // What went wrong with a write, in the marshal's words.
  function refused(answer, what) {
    const error = answer.doc && typeof answer.doc.error === "string" ? answer.doc.error : "";
    const reason = error ? " (" + error + ")" : "";
    const lost = " não foi registrad" + (what.startsWith("o ") ? "o." : "a.");
    let said;
    if (answer.status === 0) said = "Sem conexão com o quadro: " + what + lost + " Tente de novo.";
    else if (answer.status === 403)
      said = "O quadro recusou: " + what + " pede um brigadista com sessão válida; recarregue a página.";
    else if (answer.status === 409)
      // Another board may hold the open muster; only a closed one says so.
      said = error === "the muster is closed"
        ? "A chamada já foi encerrada: " + what + lost
        : "Esta chamada é conduzida por outro quadro: " + what + lost;
    else if (answer.status === 503)
      // Without a journal the board stores nothing while the database is
      // away; with one, a 503 is the journal itself failing (a full disk).
      said = error.indexOf("keeps no journal") >= 0
        ? "Banco de dados inacessível e o quadro não guarda nada sem ele: " + what + lost
        : "O quadro não conseguiu guardar " + what + reason + ":" + lost + " Tente de novo.";
    else said = "O quadro recusou " + what + " (" + answer.status + ")" + reason + ".";
    Q.say(said);
    // The state the board holds, whatever the page thought.
    if (answer.status === 409 || answer.status === 404) fetchCurrent();
  }

  // `previous`: the status the person had on screen, what "Desfazer" marks
  // again.
  function mark(person, status, previous) {
    if (!C.live) return;
    const id = C.live.id;
    C.sending.set(person, status);
    draw();
    Q.account.post("/api/musters/" + id + "/marks", { person, status }).then((answer) => {
      if (C.sending.get(person) === status) C.sending.delete(person);
      if (answer.status === 200 && isMuster(answer.doc)) {
        accept(answer.doc);
        const p = people(answer.doc).find((q) => q.person === person);
        if (p) C.confirmMark(p, status, previous);
      } else {
        refused(answer, "a marcação");
        draw();
      }
    });
  }

  function busy(form, on) {
    for (const b of form.querySelectorAll("button")) b.disabled = on;
  }

  function openStart() {
    const n = Q.peopleInRoom();
    Q.setText(el("dialogo-iniciar-texto"), n === null
      ? "Todos que estão na sala entram na lista da chamada."
      : "Todos que estão na sala agora (" + plural(n, "pessoa", "pessoas") + ") entram na lista da chamada.");
    el("iniciar-nota").value = "";
    el("dialogo-iniciar").showModal();
  }

  function start(event) {
    event.preventDefault();
    const kind = event.submitter && event.submitter.value;
    if (kind !== "drill" && kind !== "real") return;
    const body = { kind };
    const note = el("iniciar-nota").value.trim();
    if (note) body.note = note;
    const form = el("form-iniciar");
    busy(form, true);
    Q.account.post("/api/musters", body).then((answer) => {
      busy(form, false);
      if (answer.status === 201 && isMuster(answer.doc)) {
        el("dialogo-iniciar").close();
        accept(answer.doc);
        window.scrollTo(0, 0);
      } else if (answer.status === 409) {
        el("dialogo-iniciar").close();
        Q.say("Já há uma chamada aberta; ela está na tela.");
        fetchCurrent();
      } else {
        refused(answer, "a chamada");
      }
    });
  }

  function openAdd(name) {
    el("adicionar-nome").value = name || "";
    el("form-adicionar").querySelector("input[value=safe]").checked = true;
    el("dialogo-adicionar").showModal();
  }

  function add(event) {
    event.preventDefault();
    if (!C.live) return;
    const name = el("adicionar-nome").value.trim();
    if (!name) return;
    const status = el("form-adicionar").querySelector("input[name=situacao]:checked").value;
    const form = el("form-adicionar");
    busy(form, true);
    Q.account.post("/api/musters/" + C.live.id + "/people", { name, status }).then((answer) => {
      busy(form, false);
      if (answer.status === 201 && isMuster(answer.doc)) {
        el("dialogo-adicionar").close();
        el("busca").value = "";
        accept(answer.doc);
      } else {
        refused(answer, "a pessoa");
      }
    });
  }

  function openClose() {
    if (!C.live) return;
    const n = counts(C.live).unknown;
    Q.setText(el("dialogo-encerrar-texto"), n === 0
      ? "Todas as pessoas da lista foram localizadas."
      : n === 1 ? "Ainda há 1 pessoa não localizada."
        : "Ainda há " + n + " pessoas não localizadas.");
    el("dialogo-encerrar").showModal();
  }

  function closeMuster(event) {
    event.preventDefault();
    if (!C.live) return;
    const form = el("form-encerrar");
    busy(form, true);
    Q.account.post("/api/musters/" + C.live.id + "/close").then((answer) => {
      busy(form, false);
      el("dialogo-encerrar").close();
      if (answer.status === 200 && isMuster(answer.doc)) accept(answer.doc);
      else refused(answer, "o encerramento");
    });
  }

  // ---- reading -----------------------------------------------------------

  // The open muster's number, null when none is open, undefined when the
  // board cannot tell now. The list also brings the past ones. Only one
  // muster is open at a time and nothing starts before it closes, so an
  // open one is in the list; asked this way, "none open" is no 404 for the
  // browser to log as an error. The list comes from the database: while it
  // is away, the board still knows the open one.
  async function openMuster() {
    const listed = await getJSONOrNull("/api/musters?limit=" + PAST_LIMIT);
    if (Array.isArray(listed.musters)) {
      const items = listed.musters.filter(isMuster);
      C.drawPast(items.filter((m) => m.closed_at));
      const open = items.find((m) => !m.closed_at);
      return open ? open.id : null;
    }
    const current = await getJSONOrNull("/api/musters/current");
    if (isMuster(current)) return current.id;
    return current.missing === 404 ? null : undefined;
  }

  // After a reload, a new stream or a phone's sleep: the board's state now.
  async function fetchCurrent() {
    try {
      const open = await openMuster();
      if (open !== undefined) {
        // None open: the one on screen was closed while this page was away.
        const ask = open !== null ? open : C.live ? C.live.id : null;
        if (ask !== null) accept(await getJSONOrNull("/api/musters/" + ask));
        settled = true;
      }
    } catch (_) {
      // Not reached: the next stream or wake-up asks again.
    }
    draw();
  }

  // What the other two files use of this one.
  Object.assign(C, {
    STATUS, ORDER, KIND, plural, statusOf, nameOf, shownName, fold, people, counts, isMuster,
    byStatusThenName, getJSONOrNull, draw, mark, openAdd,
  });

  // ---- start -------------------------------------------------------------

  Q.on("muster", accept);
  Q.on("open", () => {
    if (ready) fetchCurrent();
  });
  Q.on("status", (st) => {
    const now = Date.parse(st && st.now);
    if (!isNaN(now)) skew = now - Date.now();
    drawDatabase();
  });
  Q.on("tick", drawElapsed);

  // The other two files have run by now: deferred scripts all run before
  // DOMContentLoaded.
  document.addEventListener("DOMContentLoaded", () => {
    el("iniciar-chamada").addEventListener("click", openStart);
    el("form-iniciar").addEventListener("submit", start);
    // Enter in the note would pick the first kind for the marshal.
    el("iniciar-nota").addEventListener("keydown", (e) => { if (e.key === "Enter") e.preventDefault(); });
    el("adicionar").addEventListener("click", () => openAdd(el("busca").value.trim()));
    el("form-adicionar").addEventListener("submit", add);
    el("encerrar").addEventListener("click", openClose);
    el("form-encerrar").addEventListener("submit", closeMuster);
    for (const button of document.querySelectorAll("dialog [data-fecha]")) {
      button.addEventListener("click", () => button.closest("dialog").close());
    }
    const list = el("pessoas");
    list.addEventListener("click", C.tapped);
    // Anywhere on the screen: a finger on the counts aims at the list too.
    for (const type of ["touchstart", "touchmove", "touchend", "touchcancel", "pointerdown", "wheel", "keydown"]) {
      document.addEventListener(type, C.active, { passive: true, capture: true });
    }
    window.addEventListener("scroll", C.active, { passive: true });
    el("busca").addEventListener("input", C.filterRows);
    el("relatorio-imprimir").addEventListener("click", Q.printNow);
    window.addEventListener("hashchange", C.route);
    // A phone back from sleep: its stream may be long dead without a word.
    document.addEventListener("visibilitychange", () => {
      if (document.visibilityState === "visible" && ready) fetchCurrent();
    });
    Q.account.ready(() => {
      ready = true;
      C.route();
      fetchCurrent();
      draw();
    });
  });
})();
