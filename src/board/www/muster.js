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
  // While a finger is on the list its rows stay put: a row that jumped away
  // under it would take the next tap meant for another person.
  const HOLD_ORDER_MS = 1500;
  // A second tap this soon on the same row is a double tap, not an undo.
  const DOUBLE_TAP_MS = 700;

  const collator = new Intl.Collator("pt-BR", { sensitivity: "base", numeric: true });

  let ready = false; // the session is known: the views may be drawn
  let live = null; // the open muster's document
  let report = null; // the document in the report view
  let reportId = null; // the muster the report view asks for
  let settled = false; // the board's state has been read once
  let skew = 0; // the board's clock minus this one's, in ms
  const rows = new Map(); // person -> {li, sig, person}
  const sending = new Map(); // person -> status a tap asked for, not answered yet
  const lastTap = new Map(); // person -> time of the last tap on its row
  let touchedAt = 0;
  let holdTimer = null;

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
    lastTap.clear();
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
    info.append(name, status, meta, marked);
    li.appendChild(info);
    const entry = { li, name, meta, status, marked, buttons: [], sig: null, person: p };
    if (marshal) {
      const group = document.createElement("div");
      group.className = "pessoa-botoes";
      group.setAttribute("role", "group");
      group.setAttribute("aria-labelledby", name.id);
      for (const s of BUTTONS) {
        const b = document.createElement("button");
        b.type = "button";
        b.className = "botao-situacao b-" + s;
        b.dataset.status = s;
        b.textContent = STATUS[s].button;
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
    const sig = [p.name, p.id, status, p.marked_by, p.marked_at, p.added, asked !== undefined].join("\u0001");
    if (sig === entry.sig) return;
    entry.sig = sig;
    entry.li.className = "pessoa s-" + status + (asked !== undefined ? " enviando" : "");
    Q.setText(entry.name, shownName(p));
    Q.setText(entry.meta, p.added ? "adicionada na chamada" : p.id === null || p.id === undefined ? "" : "id " + p.id);
    Q.setText(entry.status, STATUS[status].one);
    Q.setText(entry.marked, p.marked_by && p.marked_at
      ? p.marked_by + " às " + Q.when(p.marked_at) : "");
    for (const b of entry.buttons) b.setAttribute("aria-pressed", String(b.dataset.status === status));
  }

  function drawRows(doc, marshal) {
    const list = people(doc);
    const seen = new Set();
    for (const p of list) {
      seen.add(p.person);
      let entry = rows.get(p.person);
      if (!entry) {
        entry = makeRow(p, marshal);
        rows.set(p.person, entry);
      }
      updateRow(entry, p);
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

  function placeRows(list) {
    const box = el("pessoas");
    let order;
    const held = Date.now() - touchedAt < HOLD_ORDER_MS && box.children.length > 0;
    if (held) {
      // Rows on screen keep their places; new ones go below them.
      const placed = Array.from(box.children, (li) => rows.get(Number(li.dataset.person)))
        .filter((e) => e !== undefined);
      const onScreen = new Set(placed.map((e) => e.person.person));
      order = placed.concat(list.filter((p) => !onScreen.has(p.person)).sort(byStatusThenName)
        .map((p) => rows.get(p.person)));
      clearTimeout(holdTimer);
      holdTimer = setTimeout(() => { if (live) placeRows(people(live)); }, touchedAt + HOLD_ORDER_MS - Date.now() + 20);
    } else {
      order = list.slice().sort(byStatusThenName).map((p) => rows.get(p.person));
    }
    const current = box.children;
    let same = current.length === order.length;
    for (let i = 0; same && i < order.length; ++i) same = current[i] === order[i].li;
    if (same) return;
    const fragment = document.createDocumentFragment();
    for (const entry of order) fragment.appendChild(entry.li);
    box.replaceChildren(fragment);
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

  function mark(person, status) {
    if (!live) return;
    const id = live.id;
    sending.set(person, status);
    draw();
    Q.account.post("/api/musters/" + id + "/marks", { person, status }).then((answer) => {
      if (sending.get(person) === status) sending.delete(person);
      if (answer.status === 200 && isMuster(answer.doc)) accept(answer.doc);
      else {
        refused(answer, "a marcação");
        draw();
      }
    });
  }

  function tapped(event) {
    const button = event.target.closest("button[data-status]");
    if (!button || !live) return;
    const person = Number(button.closest("li").dataset.person);
    const entry = rows.get(person);
    if (!entry) return;
    const now = Date.now();
    const before = lastTap.get(person) || 0;
    lastTap.set(person, now);
    const shownStatus = sending.get(person) || statusOf(entry.person.status);
    // A tap on the status a person has takes it back to "not located".
    const status = button.dataset.status === shownStatus ? "unknown" : button.dataset.status;
    if (status === "unknown" && now - before < DOUBLE_TAP_MS) return;
    mark(person, status);
  }

  function touched() {
    touchedAt = Date.now();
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
    list.addEventListener("pointerdown", touched);
    list.addEventListener("keydown", touched);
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
