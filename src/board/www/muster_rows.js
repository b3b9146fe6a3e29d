// The roll call's list: making and updating its rows, the order that holds
// still under a finger and the move announced before the list sorts itself,
// the filter, a marshal's tap on a row and the confirmation of a mark with
// its "Desfazer". The state and the writes are muster.js's, through
// window.QuadroChamada.
"use strict";

(function () {
  const Q = window.Quadro;
  const el = Q.el;
  const C = window.QuadroChamada;
  const { STATUS, ORDER, plural, statusOf, nameOf, shownName, fold, people, byStatusThenName } = C;

  const BUTTONS = ["safe", "help", "absent"];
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

  const rows = new Map(); // person -> {li, sig, person}
  let activeAt = 0; // the last touch, scroll or key on the screen
  let fingers = 0; // touching the screen now
  let orderTimer = null;
  let announced = null; // {timer, entries} of the rows about to move
  let movedAt = 0;
  let moved = new Set(); // the entries the last sort moved
  let confirmTimer = null;

  function clearRows() {
    rows.clear();
    C.sending.clear();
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
    const asked = C.sending.get(p.person);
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

  // ---- the order that holds still under a finger -------------------------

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
    orderTimer = setTimeout(() => { if (C.live) placeRows(people(C.live)); },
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
      if (!C.live || !atRest()) return;
      const before = Array.from(el("pessoas").children);
      const order = people(C.live).slice().sort(byStatusThenName).map((p) => rows.get(p.person));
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
    if (fingers === 0 && C.live) laterOrder();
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
        C.mark(p.person, previous, status);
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

  // ---- the filter and the taps -------------------------------------------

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
      add.addEventListener("click", () => C.openAdd(typed));
      empty.append(" ", add);
    }
  }

  function tapped(event) {
    const button = event.target.closest("button[data-status][data-person]");
    if (!button || !C.live) return;
    const person = Number(button.dataset.person);
    const entry = rows.get(person);
    if (!entry) return;
    if (moved.has(entry) && Date.now() - movedAt < MOVED_MS) {
      Q.say("A lista acabou de ser reordenada: confira a linha e toque de novo.");
      return;
    }
    const shownStatus = statusOf(C.sending.get(person) || entry.person.status);
    // The status a person has already: nothing to change, and a stray
    // double tap changes nothing either.
    if (button.dataset.status === shownStatus) return;
    C.mark(person, button.dataset.status, shownStatus);
  }

  Object.assign(C, { clearRows, drawRows, confirmMark, filterRows, active, tapped });
})();
