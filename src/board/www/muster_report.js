// The roll call's report: the view of one muster (#chamada-N), open or
// closed, with its people and its record; the list of past musters; and the
// print, which is the report of the muster on screen. The state is
// muster.js's, through window.QuadroChamada.
"use strict";

(function () {
  const Q = window.Quadro;
  const el = Q.el;
  const C = window.QuadroChamada;
  const { STATUS, ORDER, KIND, plural, statusOf, shownName, people, counts, isMuster, byStatusThenName,
    getJSONOrNull } = C;

  const ACTIONS = { start: "iniciou a chamada", mark: "marcou", add: "adicionou", close: "encerrou a chamada" };

  // A full local date and time, for the report and its record.
  function full(iso) {
    const d = iso ? new Date(iso) : null;
    if (!d || isNaN(d.getTime())) return "\u2014";
    return Q.dateText(d) + " às " + Q.clock(d);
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
    C.report = doc;
    if (window.location.hash === "#chamada-" + doc.id) showReport(doc.id);
    else window.location.hash = "chamada-" + doc.id;
  }

  function leaveReport() {
    if (window.location.hash) window.location.hash = "";
    hideReport();
  }

  function showReport(id) {
    C.reportId = id;
    document.body.classList.add("modo-relatorio");
    el("relatorio").hidden = false;
    window.scrollTo(0, 0);
    if (C.report && C.report.id === id) return C.draw();
    C.report = null;
    Q.setText(el("titulo-relatorio"), "Relatório da chamada nº " + id);
    el("rel-pessoas").replaceChildren();
    getJSONOrNull("/api/musters/" + id).then((doc) => {
      if (C.reportId !== id) return;
      if (!isMuster(doc)) {
        Q.say("A chamada nº " + id + " não foi encontrada.");
        return leaveReport();
      }
      C.report = doc;
      C.draw();
    }).catch(() => Q.say("Sem conexão com o quadro: o relatório não foi lido."));
  }

  function hideReport() {
    C.reportId = null;
    C.report = null;
    document.body.classList.remove("modo-relatorio");
    el("relatorio").hidden = true;
    C.draw();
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
    if (C.reportId === null && C.live) drawReport(C.live);
  }

  Q.on("print", printing);

  Object.assign(C, { drawPast, route, openReportOf, leaveReport, drawReport });
})();
