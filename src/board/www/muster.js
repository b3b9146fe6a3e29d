// The roll call: the open muster as every viewer sees it, the marshals'
// taps, its report once closed and the list of past ones. Each answer and
// each "muster" event carries the whole document; the page draws the newest
// it has seen. Names reach the page as text only.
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
  const BUTTONS = ["safe", "help", "absent"];
  const KIND = { drill: "Simulado", real: "Emergência real" };
  const ACTIONS = { start: "iniciou a chamada", mark: "marcou", add: "adicionou", close: "encerrou a chamada" };
  const PAST_LIMIT = 20;
  // No row moves under a finger: a row that slid away while the marshal
  // aimed would give the tap to whoever slid under it. The list keeps its
  // order while the screen is touched or scrolled and for REST_MS after;
  // then the rows that would move are marked for ANNOUNCE_MS (a touch meanwhile
  // puts the move off again), and only then does the list sort itself. A
  // tap on a row that moved, within MOVED_MS of the move, is not taken.
  const REST_MS = 4000;
  const ANNOUNCE_MS = 1500;
  const MOVED_MS = 1000;
  // How long another marshal's change stays highlighted where it happened,
  // and a marshal's own mark stays confirmed, with its undo.
  const CHANGED_MS = 4000;
  const CONFIRM_MS = 6000;

  const collator = new Intl.Collator("pt-BR", { sensitivity: "base", numeric: true });

  let ready = false; // the session is known: the views may be drawn
  let live = null; // the open muster's document
  let report = null; // the document in the report view
  let reportId = null; // the muster the report view asks for
  let settled = false; // the board's state has been read once
  let skew = 0; // the board's clock minus this one's, in ms
  const rows = new Map(); // person -> {li, sig, person}
  const sending = new Map(); // person -> status a tap asked for, not answered yet
  let activeAt = 0; // the last touch, scroll or key on the screen
  let fingers = 0; // touching the screen now
  let orderTimer = null;
  let announced = null; // {timer, entries} of the rows about to move
  let movedAt = 0;
  let moved = new Set(); // the entries the last sort moved
  let confirmTimer = null;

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
  // A full local date and time, for the report and its record.
  function full(iso) {
    const d = iso ? new Date(iso) : null;
    if (!d || isNaN(d.getTime())) return "\u2014";
    return Q.dateText(d) + " às " + Q.clock(d);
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
    if (older(doc, live) || older(doc, report)) return;
    if (report && report.id === doc.id) report = doc;
    if (!doc.closed_at) {
      const isNew = !live || live.id !== doc.id;
      live = doc;
      // One started while this page watched takes the screen from an old
      // report; one found open at load leaves a report asked for alone.
      if (isNew && settled && reportId !== null && reportId !== doc.id) leaveReport();
    } else if (live && live.id === doc.id) {
      // Closed while on screen: everyone watching gets its report, and a
      // question about it has no more object.
      live = null;
      clearRows();
      for (const dialog of document.querySelectorAll("dialog[open]")) dialog.close();
      fetchCurrent();
      if (ready) openReportOf(doc);
    }
    draw();
  }

  function draw() {
    if (!ready) return;
    drawLive();
    if (report && reportId === report.id) drawReport(report);
    const marshal = Q.account.isMarshal();
    Q.setHidden(el("iniciar"), !marshal || live !== null || !settled);
    const muster = live !== null || reportId !== null;
    Q.setText(el("imprimir"), muster ? "Imprimir chamada" : "Imprimir lista");
    // What paper gets: the muster on screen, else the room's roll call.
    document.body.classList.toggle("imprime-chamada", muster);
  }

  // ---- the open muster ---------------------------------------------------

  function drawLive() {
    const doc = live;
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
    drawRows(doc, marshal);
  }

  function drawElapsed() {
    if (!live) return;
    const started = new Date(live.started_at);
    if (isNaN(started.getTime())) return;
    Q.setText(el("chamada-decorrido"), "há " + Q.age(new Date(started.getTime() - skew)));
  }

  // The database's state as the board says it, and what waits for it.
  function drawDatabase() {
    if (!live) return;
    const st = Q.status();
    const down = !!(st && st.database === "unreachable");
    const pending = Number(live.pending) || 0;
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

  function clearRows() {
    rows.clear();
    sending.clear();
    cancelAnnounce();
    moved = new Set();
    hideConfirmation();
    el("pessoas").replaceChildren();
  }

  function makeRow(p, marshal) {
    const li = document.createElement("li");
    li.dataset.person = String(p.person);
    const info = document.createElement("div");
    info.className = "pessoa-dados";
    const name = document.createElement("span");
    name.className = "pessoa-nome";
    name.id = "pessoa-" + p.person;
    const meta = document.createElement("span");
    meta.className = "pessoa-meta";
    const status = document.createElement("span");
    status.className = "pessoa-situacao";
    const marked = document.createElement("span");
    marked.className = "pessoa-marca";
    // Two lines of a fixed height each: a change of status or of who marked
    // never makes a row taller, which would push the rows below it down.
    const who = document.createElement("span");
    who.className = "pessoa-quem";
    who.append(name, meta);
    const state = document.createElement("span");
    state.className = "pessoa-estado";
    state.append(status, marked);
    info.append(who, state);
    li.appendChild(info);
    const entry = { li, name, meta, status, marked, buttons: [], sig: null, person: p, shown: null,
      changedTimer: null };
    if (marshal) {
      const group = document.createElement("div");
      group.className = "pessoa-botoes";
      group.setAttribute("role", "group");
      group.setAttribute("aria-labelledby", name.id);
      // Each button names its person: the tap goes to the person the
      // marshal saw, whatever the list did meanwhile.
      for (const s of BUTTONS.concat("unknown")) {
        const b = document.createElement("button");
        b.type = "button";
        b.className = "botao-situacao b-" + s;
        b.dataset.status = s;
        b.dataset.person = String(p.person);
        if (s === "unknown") {
          // Back to "not located" is a button of its own, never a second
          // tap on the status a person has.
          b.textContent = "\u21ba";
          b.title = "Voltar a Não localizado";
          b.setAttribute("aria-label", "Voltar a Não localizado");
        } else {
          b.textContent = STATUS[s].button;
        }
        group.appendChild(b);
        entry.buttons.push(b);
      }
      li.appendChild(group);
    }
    return entry;
  }

  function updateRow(entry, p) {
    entry.person = p;
    const asked = sending.get(p.person);
    const status = statusOf(asked || p.status);
    const sig = [p.name, p.id, p.since, status, p.marked_by, p.marked_at, p.added, asked !== undefined].join("\u0001");
    if (sig === entry.sig) return;
    entry.sig = sig;
    // Another marshal's change shows where the row is, for a while.
    if (entry.shown !== null && entry.shown !== status && asked === undefined) {
      entry.li.dataset.mudou = "";
      clearTimeout(entry.changedTimer);
      entry.changedTimer = setTimeout(() => { delete entry.li.dataset.mudou; }, CHANGED_MS);
    }
    entry.shown = status;
    entry.li.classList.remove(...ORDER.map((s) => "s-" + s));
    entry.li.classList.add("pessoa", "s-" + status);
    entry.li.classList.toggle("enviando", asked !== undefined);
    Q.setText(entry.name, shownName(p));
    Q.setText(entry.meta, whoIs(p));
    Q.setText(entry.status, STATUS[status].one);
    Q.setText(entry.marked, p.marked_by && p.marked_at
      ? p.marked_by + " às " + Q.when(p.marked_at) : "");
    for (const b of entry.buttons) {
      if (b.dataset.status === "unknown") b.disabled = status === "unknown";
      else b.setAttribute("aria-pressed", String(b.dataset.status === status));
    }
  }

  // Beside the name, what tells two people of the same name apart: the
  // room's id and the time they came in.
  function whoIs(p) {
    if (p.added) return "adicionada na chamada";
    const parts = [];
    if (p.id !== null && p.id !== undefined) parts.push("id " + p.id);
    const since = p.since ? new Date(p.since) : null;
    if (since && !isNaN(since.getTime())) parts.push("entrou " + Q.when(p.since).slice(0, -3));
    return parts.join(" \u00b7 ");
  }

  function drawRows(doc, marshal) {
    const list = people(doc);
    const seen = new Set();
    const named = new Map();
    for (const p of list) named.set(fold(nameOf(p)), (named.get(fold(nameOf(p))) || 0) + 1);
    for (const p of list) {
      seen.add(p.person);
      let entry = rows.get(p.person);
      if (!entry) {
        entry = makeRow(p, marshal);
        rows.set(p.person, entry);
      }
      updateRow(entry, p);
      entry.li.classList.toggle("homonimo", named.get(fold(nameOf(p))) > 1);
    }
    for (const [person, entry] of rows) {
      if (!seen.has(person)) {
        entry.li.remove();
        rows.delete(person);
      }
    }
    placeRows(list);
    filterRows();
  }

  function atRest() {
    return fingers === 0 && Date.now() - activeAt >= REST_MS;
  }

  function sameOrder(a, b) {
    if (a.length !== b.length) return false;
    for (let i = 0; i < a.length; ++i) if (a[i] !== b[i]) return false;
    return true;
  }

  function put(order) {
    const box = el("pessoas");
    if (sameOrder(Array.from(box.children), order.map((e) => e.li))) return;
    const fragment = document.createDocumentFragment();
    for (const entry of order) fragment.appendChild(entry.li);
    box.replaceChildren(fragment);
  }

  function placeRows(list) {
    const sorted = list.slice().sort(byStatusThenName).map((p) => rows.get(p.person));
    const placed = Array.from(el("pessoas").children, (li) => rows.get(Number(li.dataset.person)))
      .filter((e) => e !== undefined);
    // The first drawing of a muster has nothing to hold.
    if (placed.length === 0) return put(sorted);
    // Rows on screen keep their places; new ones go below them.
    const onScreen = new Set(placed);
    const kept = placed.concat(sorted.filter((e) => !onScreen.has(e)));
    put(kept);
    if (sameOrder(kept, sorted)) return cancelAnnounce();
    if (!atRest()) {
      cancelAnnounce();
      if (fingers === 0) laterOrder();
      return;
    }
    if (!announced) announce(kept, sorted);
  }

  // The list sorts itself once the screen has been at rest for a while.
  function laterOrder() {
    clearTimeout(orderTimer);
    orderTimer = setTimeout(() => { if (live) placeRows(people(live)); },
      Math.max(0, activeAt + REST_MS - Date.now()) + 20);
  }

  // Marks the rows that are about to move, and says so; then moves them.
  function announce(kept, sorted) {
    const entries = kept.filter((e, i) => sorted[i] !== e);
    for (const e of entries) e.li.dataset.vaiMudar = "";
    showNotice("A lista vai ser reordenada: " + plural(entries.length, "pessoa muda", "pessoas mudam") +
      " de lugar. Toque na tela para adiar.");
    announced = { entries, timer: setTimeout(() => {
      const these = announced.entries;
      cancelAnnounce();
      if (!live || !atRest()) return;
      const before = Array.from(el("pessoas").children);
      const order = people(live).slice().sort(byStatusThenName).map((p) => rows.get(p.person));
      put(order);
      moved = new Set(order.filter((e, i) => before[i] !== e.li));
      for (const e of these) moved.add(e);
      movedAt = Date.now();
    }, ANNOUNCE_MS) };
  }

  function cancelAnnounce() {
    if (!announced) return;
    clearTimeout(announced.timer);
    for (const e of announced.entries) delete e.li.dataset.vaiMudar;
    announced = null;
    hideNotice();
  }

  // Any touch, scroll or key holds the order, and puts off a move announced.
  function active(event) {
    if (event.touches) fingers = event.touches.length;
    activeAt = Date.now();
    if (announced) cancelAnnounce();
    if (fingers === 0 && live) laterOrder();
  }

  // ---- what the marshal is told at the foot of the screen ----------------

  function footer(id) {
    let box = document.getElementById(id);
    if (!box) {
      box = document.createElement("div");
      box.id = id;
      box.className = "chamada-rodape " + id;
      box.setAttribute("role", "status");
      box.hidden = true;
      document.body.appendChild(box);
    }
    return box;
  }

  function showNotice(text) {
    const box = footer("aviso-ordem");
    box.textContent = text;
    box.hidden = false;
  }

  function hideNotice() {
    footer("aviso-ordem").hidden = true;
  }

  // The marshal's own mark, with who and what, and the way back.
  function confirmMark(p, status, previous) {
    const box = footer("confirmacao");
    const text = document.createElement("span");
    text.className = "confirmacao-texto";
    const meta = whoIs(p);
    text.textContent = shownName(p) + (meta ? " (" + meta + ")" : "") + ": " + STATUS[status].one;
    box.replaceChildren(text);
    if (previous !== null && previous !== status) {
      const undo = document.createElement("button");
      undo.type = "button";
      undo.className = "acao desfazer";
      undo.textContent = "Desfazer";
      undo.addEventListener("click", () => {
        hideConfirmation();
        mark(p.person, previous, status);
      });
      box.appendChild(undo);
    }
    box.hidden = false;
    clearTimeout(confirmTimer);
    confirmTimer = setTimeout(hideConfirmation, CONFIRM_MS);
  }

  function hideConfirmation() {
    clearTimeout(confirmTimer);
    const box = document.getElementById("confirmacao");
    if (box) box.hidden = true;
  }

  function filterRows() {
    const query = fold(el("busca").value.trim());
    let visible = 0;
    for (const entry of rows.values()) {
      const p = entry.person;
      const match = query === "" || fold(nameOf(p)).includes(query) ||
        (p.id !== null && p.id !== undefined && String(p.id) === query);
      Q.setHidden(entry.li, !match);
      if (match) ++visible;
    }
    const empty = el("pessoas-vazia");
    Q.setHidden(empty, visible !== 0);
    if (visible !== 0) return;
    const typed = el("busca").value.trim();
    empty.replaceChildren(document.createTextNode(rows.size === 0
      ? "A lista está vazia."
      : "Ninguém na lista com \u201c" + typed + "\u201d."));
    // Someone found at the assembly point who is not on the list.
    if (Q.account.isMarshal() && typed !== "") {
      const add = document.createElement("button");
      add.type = "button";
      add.className = "acao";
      add.textContent = "Adicionar \u201c" + typed + "\u201d";
      add.addEventListener("click", () => openAdd(typed));
      empty.append(" ", add);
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
    if (!live) return;
    const id = live.id;
    sending.set(person, status);
    draw();
    Q.account.post("/api/musters/" + id + "/marks", { person, status }).then((answer) => {
      if (sending.get(person) === status) sending.delete(person);
      if (answer.status === 200 && isMuster(answer.doc)) {
        accept(answer.doc);
        const p = people(answer.doc).find((q) => q.person === person);
        if (p) confirmMark(p, status, previous);
      } else {
        refused(answer, "a marcação");
        draw();
      }
    });
  }

  function tapped(event) {
    const button = event.target.closest("button[data-status][data-person]");
    if (!button || !live) return;
    const person = Number(button.dataset.person);
    const entry = rows.get(person);
    if (!entry) return;
    if (moved.has(entry) && Date.now() - movedAt < MOVED_MS) {
      Q.say("A lista acabou de ser reordenada: confira a linha e toque de novo.");
      return;
    }
    const shownStatus = statusOf(sending.get(person) || entry.person.status);
    // The status a person has already: nothing to change, and a stray
    // double tap changes nothing either.
    if (button.dataset.status === shownStatus) return;
    mark(person, button.dataset.status, shownStatus);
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
    if (!live) return;
    const name = el("adicionar-nome").value.trim();
    if (!name) return;
    const status = el("form-adicionar").querySelector("input[name=situacao]:checked").value;
    const form = el("form-adicionar");
    busy(form, true);
    Q.account.post("/api/musters/" + live.id + "/people", { name, status }).then((answer) => {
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
    if (!live) return;
    const n = counts(live).unknown;
    Q.setText(el("dialogo-encerrar-texto"), n === 0
      ? "Todas as pessoas da lista foram localizadas."
      : n === 1 ? "Ainda há 1 pessoa não localizada."
        : "Ainda há " + n + " pessoas não localizadas.");
    el("dialogo-encerrar").showModal();
  }

  function closeMuster(event) {
    event.preventDefault();
    if (!live) return;
    const form = el("form-encerrar");
    busy(form, true);
    Q.account.post("/api/musters/" + live.id + "/close").then((answer) => {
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
      drawPast(items.filter((m) => m.closed_at));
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
        const ask = open !== null ? open : live ? live.id : null;
        if (ask !== null) accept(await getJSONOrNull("/api/musters/" + ask));
        settled = true;
      }
    } catch (_) {
      // Not reached: the next stream or wake-up asks again.
    }
    draw();
  }

  function drawPast(items) {
    el("anteriores").hidden = false;
    const list = el("lista-anteriores");
    list.replaceChildren(...items.map((m) => {
      const li = document.createElement("li");
      const a = document.createElement("a");
      a.href = "#chamada-" + m.id;
      a.className = "anterior";
      const what = document.createElement("span");
      what.className = "anterior-tipo";
      what.textContent = (KIND[m.kind] || m.kind) + " \u2013 " + full(m.started_at);
      const c = counts(m);
      const summary = document.createElement("span");
      summary.className = "anterior-resumo";
      summary.textContent = "Encerrada " + full(m.closed_at) + ". " +
        c.safe + " a salvo, " + plural(c.help, "precisa", "precisam") + " de ajuda, " +
        plural(c.absent, "ausente", "ausentes") + ", " +
        plural(c.unknown, "não localizada", "não localizadas") + ".";
      a.append(what, summary);
      li.appendChild(a);
      return li;
    }));
    el("anteriores-vazia").hidden = items.length !== 0;
  }

  // ---- the report --------------------------------------------------------

  function route() {
    const found = /^#chamada-(\d+)$/.exec(window.location.hash);
    if (found) showReport(Number(found[1]));
    else hideReport();
  }

  function openReportOf(doc) {
    report = doc;
    if (window.location.hash === "#chamada-" + doc.id) showReport(doc.id);
    else window.location.hash = "chamada-" + doc.id;
  }

  function leaveReport() {
    if (window.location.hash) window.location.hash = "";
    hideReport();
  }

  function showReport(id) {
    reportId = id;
    document.body.classList.add("modo-relatorio");
    el("relatorio").hidden = false;
    window.scrollTo(0, 0);
    if (report && report.id === id) return draw();
    report = null;
    Q.setText(el("titulo-relatorio"), "Relatório da chamada nº " + id);
    el("rel-pessoas").replaceChildren();
    getJSONOrNull("/api/musters/" + id).then((doc) => {
      if (reportId !== id) return;
      if (!isMuster(doc)) {
        Q.say("A chamada nº " + id + " não foi encontrada.");
        return leaveReport();
      }
      report = doc;
      draw();
    }).catch(() => Q.say("Sem conexão com o quadro: o relatório não foi lido."));
  }

  function hideReport() {
    reportId = null;
    report = null;
    document.body.classList.remove("modo-relatorio");
    el("relatorio").hidden = true;
    draw();
  }

  // Also what prints while a muster is open: its state at that moment.
  function drawReport(doc) {
    const closed = !!doc.closed_at;
    Q.setText(el("titulo-relatorio"), "Relatório da chamada nº " + doc.id + (closed ? "" : " (em andamento)"));
    Q.setText(el("rel-tipo"), KIND[doc.kind] || String(doc.kind));
    Q.setText(el("rel-nota"), doc.note || "\u2014");
    Q.setText(el("rel-inicio"), full(doc.started_at) + (doc.started_by ? ", por " + doc.started_by : ""));
    let end = "em andamento";
    if (closed) {
      const took = new Date(doc.closed_at) - new Date(doc.started_at);
      end = full(doc.closed_at) + (doc.closed_by ? ", por " + doc.closed_by : "") +
        (took >= 0 ? " (duração: " + Q.age(new Date(Date.now() - took)) + ")" : "");
    }
    Q.setText(el("rel-fim"), end);
    Q.setText(el("rel-lista"), doc.roster_as_of
      ? "quem estava na sala em " + full(doc.roster_as_of)
      : "vazia: o quadro ainda não tinha lido a sala");
    const c = counts(doc);
    for (const s of ORDER) Q.setText(el("rel-" + s), String(c[s]));
    Q.setText(el("rel-total"), String(people(doc).length));
    const pending = Number(doc.pending) || 0;
    Q.setHidden(el("rel-pendente"), pending === 0);
    Q.setText(el("rel-pendente"), pending
      ? plural(pending, "ação ainda não está gravada", "ações ainda não estão gravadas") +
        " no banco de dados; o quadro as guarda e grava quando ele voltar."
      : "");
    const csv = el("relatorio-csv");
    csv.href = Q.api("/api/musters/" + doc.id + "/report.csv");
    csv.setAttribute("download", "chamada-" + doc.id + ".csv");

    const byName = new Map(people(doc).map((p) => [p.person, shownName(p)]));
    el("rel-pessoas").replaceChildren(...people(doc).slice().sort(byStatusThenName).map((p) => {
      const tr = document.createElement("tr");
      const status = statusOf(p.status);
      tr.className = "s-" + status;
      const name = Q.cell(tr, shownName(p), "nome");
      if (p.added) {
        const note = document.createElement("span");
        note.className = "adicionada";
        note.textContent = " (adicionada)";
        name.appendChild(note);
      }
      Q.cell(tr, p.id === null || p.id === undefined ? "" : String(p.id), "numero");
      Q.cell(tr, STATUS[status].one, "rel-situacao");
      Q.cell(tr, p.marked_by ? String(p.marked_by) : "", "por");
      Q.cell(tr, p.marked_at ? full(p.marked_at) : "", "hora");
      return tr;
    }));

    const log = Array.isArray(doc.log) ? doc.log : [];
    Q.setText(el("rel-registro-total"), String(log.length));
    el("rel-registro").replaceChildren(...log.map((item) => {
      const tr = document.createElement("tr");
      Q.cell(tr, full(item.at), "hora");
      Q.cell(tr, Q.shown(item.by));
      Q.cell(tr, Q.shown(item.address));
      let what = ACTIONS[item.action] || String(item.action);
      if (item.person !== null && item.person !== undefined) {
        what += " " + (byName.has(item.person) ? byName.get(item.person) : "nº " + item.person);
      }
      if (item.status && item.action !== "start" && item.action !== "close") {
        what += ": " + STATUS[statusOf(item.status)].one;
      }
      Q.cell(tr, what, "nome");
      return tr;
    }));
  }

  // The print of the open muster is drawn just before it.
  function printing() {
    const stamp = "Impresso em " + full(new Date().toISOString()) + ".";
    Q.setText(el("rel-impresso"), stamp);
    if (reportId === null && live) drawReport(live);
  }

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
  Q.on("print", printing);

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
    list.addEventListener("click", tapped);
    // Anywhere on the screen: a finger on the counts aims at the list too.
    for (const type of ["touchstart", "touchmove", "touchend", "touchcancel", "pointerdown", "wheel", "keydown"]) {
      document.addEventListener(type, active, { passive: true, capture: true });
    }
    window.addEventListener("scroll", active, { passive: true });
    el("busca").addEventListener("input", filterRows);
    el("relatorio-imprimir").addEventListener("click", Q.printNow);
    window.addEventListener("hashchange", route);
    // A phone back from sleep: its stream may be long dead without a word.
    document.addEventListener("visibilitychange", () => {
      if (document.visibilityState === "visible" && ready) fetchCurrent();
    });
    Q.account.ready(() => {
      ready = true;
      route();
      fetchCurrent();
      draw();
    });
  });
})();
