// The login form: sent by fetch, so that a refusal shows on this page in
// words instead of as a page of its own. Without this script the form still
// posts itself, and a good login lands on the board all the same.
"use strict";

(function () {
  const form = document.getElementById("entrar");
  const button = document.getElementById("botao-entrar");
  const password = document.getElementById("senha");
  const error = document.getElementById("erro");

  function say(text) {
    error.textContent = text;
    error.hidden = false;
  }

  function refusal(response) {
    switch (response.status) {
      case 401:
        return "Usuário ou senha incorretos.";
      case 429: {
        const wait = Number(response.headers.get("Retry-After"));
        return "Muitas tentativas erradas. Tente de novo" +
          (wait > 0 ? " em " + wait + " s." : " daqui a pouco.");
      }
      case 403:
        return "Entrada recusada: abra o quadro pelo endereço dele.";
      case 503:
        return "O quadro está ocupado. Tente de novo.";
      default:
        return "O quadro respondeu " + response.status + ". Tente de novo.";
    }
  }

  // Sent here by the board with a session it no longer knows: why the
  // password again, rather than a form out of nowhere.
  const ENDED = {
    encerrada: "Sua sessão terminou: passaram 12 horas desde a entrada, você saiu em outra aba ou sua senha mudou. Entre de novo.",
    perdida: "Sua sessão terminou: o quadro foi reiniciado sem pasta de estado (--state-dir) e esquece as sessões, ou passaram 12 horas, ou sua senha mudou. Entre de novo.",
  };
  const ended = ENDED[new URLSearchParams(window.location.search).get("sessao")];
  if (ended) say(ended);

  form.addEventListener("submit", (event) => {
    event.preventDefault();
    error.hidden = true;
    button.disabled = true;
    // Beside this page, under whatever path a proxy serves the board at;
    // from the origin, without any credentials the address may hold.
    fetch(window.location.origin + window.location.pathname.replace(/[^/]*$/, "") + "login", {
      method: "POST",
      body: new URLSearchParams(new FormData(form)),
      credentials: "same-origin",
      cache: "no-store",
    }).then((response) => {
      // A good login answers 303 to the board, which fetch has followed.
      if (response.ok && response.redirected) {
        window.location.replace(response.url);
        return;
      }
      say(refusal(response));
      password.value = "";
      password.focus();
    }, () => {
      say("Sem conexão com o quadro. Tente de novo.");
    }).finally(() => {
      button.disabled = false;
    });
  });
})();
