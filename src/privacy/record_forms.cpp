// The two forms of a person's record: JSON for a machine (or a lawyer's
// tool), and one page in Portuguese that prints on A4.
#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "record.h"

namespace intercom::privacy {

namespace {

using Json = nlohmann::ordered_json;

// A NULL of the database becomes JSON null, while an empty text stays an empty string.
Json orNull(const Field& field) {
  if (!field) return nullptr;
  return *field;
}

// The database hands numbers over as text: "42" comes out as the number 42. Text that stoll cannot
// convert, such as "abc" or a value beyond long long, is passed on as a string instead of ending
// the export.
Json numberOrNull(const Field& field) {
  if (!field) return nullptr;
  try {
    return std::stoll(*field);
  } catch (const std::exception&) {
    return *field;
  }
}

// Builds the list for both inRoom and exits; hour is the key that the hour goes under. Starting
// from Json::array() makes an empty input print as an empty list and not as null.
Json roomRows(const std::vector<RoomRow>& rows, const char* hour) {
  Json list = Json::array();
  for (const RoomRow& row : rows)
    list.push_back({{"name", orNull(row.name)},
                    {hour, numberOrNull(row.hour)},
                    {"row", numberOrNull(row.number)},
                    {"recorded_at", orNull(row.recordedAt)}});
  return list;
}

// Invalid UTF-8 is replaced; with the default handler dump would throw, and one bad byte in a
// stored name would stop the whole output. Accented letters are written as they are, because the
// third argument turns ASCII escaping off.
std::string dump(const Json& json) {
  return json.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Text for the page: the five characters HTML gives a meaning escaped.
std::string html(const std::string& text) {
  // Each character is looked at once and the result goes to a separate string, so the ampersands
  // added here are not escaped again. The bytes of accented letters take the default branch
  // unchanged.
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Escapes the value on its way into a table. Null shows as a dash and an empty text as an empty
// cell, so the two stay apart on paper.
std::string cell(const Field& field) {
  return "<td>" + (field ? html(*field) : std::string("—")) + "</td>";
}
std::string cell(const std::string& text) { return cell(Field(text)); }
// Without this overload a plain C string would convert equally well to std::string and to Field,
// and the call would be ambiguous.
std::string cell(const char* text) { return cell(Field(std::string(text))); }

// Serves history events and muster marks alike. A kind not listed gives an empty text, so a new
// one needs its line here to show on the page.
const char* kindName(const std::string& kind) {
  if (kind == "entrada") return "entrada";
  if (kind == "remocao") return "saída (removida da sala)";
  if (kind == "saida") return "saída registrada";
  if (kind == "adicao") return "incluída no ponto de encontro";
  if (kind == "marca") return "marcação";
  return "";
}

// Unlike in kindName, a status not listed is shown as stored. Null becomes an empty text, so its
// cell is empty and has no dash.
std::string statusName(const Field& status) {
  const std::string s = status.value_or("");
  if (s == "safe") return "em segurança";
  if (s == "help") return "precisa de ajuda";
  if (s == "absent") return "ausente";
  if (s == "unknown") return "sem resposta";
  return s;
}

// Headers and rows go in as they stand, so they must already be HTML: each row is a run of
// finished cells, one for each header, or the columns no longer line up. Escaping has to happen
// earlier, in cell().
std::string table(const std::vector<std::string>& headers,
                  const std::vector<std::string>& rows) {
  std::string out = "<table><thead><tr>";
  for (const std::string& header : headers) out += "<th>" + header + "</th>";
  out += "</tr></thead><tbody>";
  for (const std::string& row : rows) out += "<tr>" + row + "</tr>";
  return out + "</tbody></table>\n";
}

// When empty is true the body is dropped and the sentence in none takes its place, so callers can
// build the body without testing first. All the texts are inserted unescaped.
std::string section(const std::string& title, const std::string& body,
                    bool empty, const char* none) {
  return "<section><h2>" + title + "</h2>\n" +
         (empty ? "<p>" + std::string(none) + "</p>\n" : body) + "</section>\n";
}

const char kStyle[] =
    "@page { size: A4; margin: 18mm 15mm; }\n"
    "body { font: 11pt/1.4 'DejaVu Sans', Arial, sans-serif; color: #111; "
    "max-width: 60em; margin: 1em auto; }\n"
    "h1 { font-size: 16pt; margin: 0 0 .3em; }\n"
    "h2 { font-size: 12.5pt; margin: 1.2em 0 .4em; border-bottom: 1px solid "
    "#999; }\n"
    "table { border-collapse: collapse; width: 100%; }\n"
    "th, td { border: 1px solid #bbb; padding: .2em .4em; text-align: left; "
    "vertical-align: top; }\n"
    "th { background: #eee; }\n"
    "tr, section { break-inside: avoid; }\n"
    "footer { margin-top: 2em; font-size: 9pt; color: #444; }\n";

}  // namespace

// ordered_json prints the keys in the order they are first assigned, so the order of these
// statements is the order of the document.
std::string recordJson(const PersonRecord& record, bool simple) {
  Json json = {{"person", record.id}, {"as_of", record.asOf}};
  // The simple form returns here, before names, hours or musters are written: it tells only
  // whether data is held and of which kinds.
  if (simple) {
    json["holds_data"] = record.holdsAnything();
    json["kinds"] = record.kinds();
    json["not_kept_by_this_database"] = record.notKept;
    return dump(json);
  }
  // Assigned first so that the key is there as null when no account exists, and keeps its place
  // when the object below replaces the null.
  json["account"] = nullptr;
  if (record.account)
    json["account"] = {{"id", record.id},
                       {"name", orNull(record.account->name)},
                       {"email", orNull(record.account->email)},
                       {"cpf", orNull(record.account->cpf)},
                       {"mobile", orNull(record.account->mobile)}};
  json["in_room_now"] = roomRows(record.inRoom, "hour");
  json["exits"] = roomRows(record.exits, "hour");
  Json history = Json::array();
  // Event and row number go through stoll directly, without the fallback of numberOrNull, so both
  // have to hold decimal text.
  for (const HistoryEvent& event : record.history)
    history.push_back({{"event", std::stoll(event.event)},
                       {"row", std::stoll(event.number)},
                       {"kind", event.kind},
                       {"name", orNull(event.name)},
                       {"hour", numberOrNull(event.hour)},
                       {"at", event.at}});
  json["history"] = std::move(history);
  Json musters = Json::array();
  for (const MusterEntry& entry : record.musters) {
    // Made anew for each entry, then moved into it; an entry without marks still gets the key,
    // with an empty list.
    Json marks = Json::array();
    for (const MusterMark& mark : entry.marks)
      marks.push_back({{"action", mark.kind == "adicao" ? "add" : "mark"},
                       {"status", orNull(mark.status)},
                       {"by", orNull(mark.by)},
                       {"at", mark.at}});
    musters.push_back({{"muster", std::stoll(entry.muster)},
                       {"kind", orNull(entry.kind)},
                       {"started_at", orNull(entry.startedAt)},
                       {"closed_at", orNull(entry.closedAt)},
                       {"person", std::stoll(entry.person)},
                       {"added_at_the_assembly_point", entry.added},
                       {"name", orNull(entry.name)},
                       {"in_room_since", orNull(entry.since)},
                       {"marks", std::move(marks)}});
  }
  json["musters"] = std::move(musters);
  Json erasures = Json::array();
  for (const ErasureRecord& erasure : record.erasures)
    erasures.push_back({{"record", std::stoll(erasure.event)},
                        {"kind", erasure.kind},
                        {"at", erasure.at},
                        {"reason", orNull(erasure.reason)}});
  json["erasures"] = std::move(erasures);
  json["not_kept_by_this_database"] = record.notKept;
  return dump(json);
}

// Builds the page as one string, from top to bottom. Text from the database passes through html()
// or cell() on its way in; the id is an int turned to text and needs no escaping.
std::string recordPage(const PersonRecord& record, bool simple) {
  const std::string id = std::to_string(record.id);
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"pt-BR\">\n<head>\n<meta "
      "charset=\"utf-8\">\n<title>Dados pessoais — pessoa " +
      id + "</title>\n<style>\n" + kStyle +
      "</style>\n</head>\n<body>\n<h1>Dados "
      "pessoais guardados sobre a pessoa " +
      id + "</h1>\n<p>Situação em " + html(record.asOf) +
      " (UTC), conforme o art. 19 da Lei 13.709/2018 "
      "(LGPD).</p>\n";
  if (simple) {
    // The keys must cover whatever kinds() can return, since at() throws on a missing one. The
    // items follow the order of kinds(), not the sorted order of the map.
    static const std::map<std::string, std::string> names = {
        {"account", "cadastro (nome, e-mail, CPF, celular)"},
        {"in_room_now", "presença na sala agora"},
        {"exits", "saídas registradas"},
        {"history", "histórico de entradas e saídas"},
        {"musters", "chamadas de emergência"}};
    std::string kinds;
    for (const std::string& kind : record.kinds())
      kinds += "<li>" + names.at(kind) + "</li>";
    page +=
        record.holdsAnything()
            ? "<p>Há dados guardados sobre esta pessoa, dos tipos:</p><ul>" +
                  kinds + "</ul>\n"
            : "<p>Não há dados guardados sobre esta pessoa.</p>\n";
  } else {
    // Stays empty when there is no account; section() then shows its sentence in place of the
    // table.
    std::string account;
    if (record.account)
      account = table({"Campo", "Valor"},
                      {"<td>Identificador</td>" + cell(id),
                       "<td>Nome</td>" + cell(record.account->name),
                       "<td>E-mail</td>" + cell(record.account->email),
                       "<td>CPF</td>" + cell(record.account->cpf),
                       "<td>Celular</td>" + cell(record.account->mobile)});
    page += section("Cadastro", account, !record.account,
                    "Não há cadastro com este identificador.");
    // Shared by the room and the exits. The row number is left out here and appears only in the
    // JSON.
    const auto roomTable = [&](const std::vector<RoomRow>& rows) {
      std::vector<std::string> lines;
      for (const RoomRow& row : rows)
        lines.push_back(cell(row.name) + cell(row.hour) + cell(row.recordedAt));
      return table({"Nome registrado", "Hora digitada", "Registrado em (UTC)"},
                   lines);
    };
    page += section("Na sala agora", roomTable(record.inRoom),
                    record.inRoom.empty(), "Não está na sala.");
    page += section("Saídas registradas", roomTable(record.exits),
                    record.exits.empty(), "Nenhuma saída registrada.");
    std::vector<std::string> events;
    for (const HistoryEvent& event : record.history)
      events.push_back(cell(event.at) + cell(kindName(event.kind)) +
                       cell(event.name) + cell(event.hour));
    page += section(
        "Histórico da sala",
        "<p>O histórico guarda o que era verdade no momento: um nome "
        "corrigido depois no cadastro aparece aqui como era.</p>\n" +
            table(
                {"Quando (UTC)", "Evento", "Nome registrado", "Hora digitada"},
                events),
        record.history.empty(),
        std::find(record.notKept.begin(), record.notKept.end(), "history") !=
                record.notKept.end()
            ? "Este banco de dados não guarda histórico da sala."
            : "Nenhum evento no histórico.");
    std::string musters;
    // Each entry gets its own heading, name line and table of marks. A missing start, closing or
    // name shows as a dash.
    for (const MusterEntry& entry : record.musters) {
      std::vector<std::string> marks;
      for (const MusterMark& mark : entry.marks)
        marks.push_back(cell(mark.at) + cell(kindName(mark.kind)) +
                        cell(statusName(mark.status)) + cell(mark.by));
      musters +=
          "<h3>Chamada " + html(entry.muster) + " (" +
          (entry.kind == std::string("real") ? "emergência real" : "simulado") +
          "), iniciada em " + html(entry.startedAt.value_or("—")) +
          ", encerrada em " + html(entry.closedAt.value_or("—")) +
          "</h3>\n<p>Nome na chamada: " + html(entry.name.value_or("—")) +
          (entry.added ? " (incluída no ponto de encontro)" : "") + "</p>\n" +
          table({"Quando (UTC)", "Ação", "Situação", "Marcado por"}, marks);
    }
    page += section("Chamadas de emergência", musters, record.musters.empty(),
                    "Não consta em nenhuma chamada.");
    std::vector<std::string> erasures;
    for (const ErasureRecord& erasure : record.erasures)
      erasures.push_back(cell(erasure.at) + cell(erasure.reason));
    // Unlike the sections above, this one is left out altogether when there is nothing to list, so
    // section() is told it is not empty and gets no substitute sentence.
    if (!erasures.empty())
      page += section("Apagamentos registrados",
                      table({"Quando (UTC)", "Motivo"}, erasures), false, "");
  }
  // Common to both forms: the simple page and the full one join again here.
  page +=
      "<footer>Para pedir correção, anonimização ou eliminação, dirija-se ao "
      "encarregado de dados do local. Documento gerado por intercom-privacy."
      "</footer>\n</body>\n</html>\n";
  return page;
}

}  // namespace intercom::privacy
