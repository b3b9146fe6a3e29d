#!/usr/bin/env bash
# Creates the console's own database account with db/account.sql, or resets
# its password and privileges when it exists: SELECT, INSERT and UPDATE on
# usuario, SELECT, INSERT and DELETE on sala, SELECT and INSERT on
# sala_saida, each where the database has it (make the schema first),
# nothing else. With --board, the room
# board's account instead (db/board-account.sql): SELECT on sala, sala_saida
# and, where the database has it, sala_historico; SELECT and INSERT on
# chamada_evento (the musters), where the database has it; nothing else.
# With --privacy, the privacy account (db/privacy-account.sql): the two
# privacy procedures, made anew, and EXECUTE on them alone; with
# --privacy-reader, the read-only account `intercom-privacy export` reads
# through: SELECT on the tables that hold a person's data.
#
#   scripts/create-account.sh [--board|--privacy|--privacy-reader] \
#     [--password-file FILE] ACCOUNT HOST \
#     [DATABASE] [-- MARIADB-CLIENT-OPTIONS...]
#
# ACCOUNT@HOST is the account the console will use (HOST as the server sees
# the console's machine); DATABASE defaults to meubanco. The password comes
# from FILE (one trailing newline dropped) or, without --password-file, is
# asked twice on the terminal; it never appears on a command line. The options
# after -- go to the mariadb client that runs the statements with an
# administrator's account, e.g. `-- --host=db.example --user=admin -p`.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  echo "usage: $0 [--board|--privacy|--privacy-reader] [--password-file FILE] ACCOUNT HOST [DATABASE] [-- MARIADB-OPTIONS...]" >&2
  exit 2
}

password_file=""
account_script=$ROOT/db/account.sql
reader=0
while [ $# -gt 0 ]; do
  case "$1" in
  --password-file)
    [ $# -ge 2 ] || usage
    password_file=$2
    shift 2
    ;;
  --board)
    account_script=$ROOT/db/board-account.sql
    shift
    ;;
  --privacy | --privacy-reader)
    account_script=$ROOT/db/privacy-account.sql
    [ "$1" = --privacy ] || reader=1
    shift
    ;;
  *) break ;;
  esac
done
positional=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  positional+=("$1")
  shift
done
[ $# -gt 0 ] && shift # the --
[ ${#positional[@]} -eq 2 ] || [ ${#positional[@]} -eq 3 ] || usage
account=${positional[0]}
host=${positional[1]}
database=${positional[2]:-meubanco}

if [ -n "$password_file" ]; then
  # The x keeps the file's trailing newlines from the command substitution;
  # then exactly one is dropped, as the console does.
  password=$(cat -- "$password_file" && printf x)
  password=${password%x}
  password=${password%$'\n'}
else
  { : </dev/tty; } 2>/dev/null ||
    { echo "$0: no terminal to ask the password on; use --password-file" >&2; exit 2; }
  read -rsp "Password for '$account'@'$host': " password </dev/tty
  echo >/dev/tty
  read -rsp "The same again: " again </dev/tty
  echo >/dev/tty
  [ "$password" = "$again" ] || { echo "$0: the two passwords differ" >&2; exit 1; }
fi
[ -n "$password" ] || { echo "$0: refusing an empty password" >&2; exit 1; }

# Hexadecimal literals need no quoting whatever the texts hold. printf is a
# shell builtin: the password reaches od through a pipe, never an argument.
hex() { printf '%s' "$1" | od -An -v -tx1 | tr -d ' \n'; }
{
  printf "SET @intercom_user = CONVERT(X'%s' USING utf8mb4);\n" "$(hex "$account")"
  printf "SET @intercom_host = CONVERT(X'%s' USING utf8mb4);\n" "$(hex "$host")"
  printf "SET @intercom_database = CONVERT(X'%s' USING utf8mb4);\n" "$(hex "$database")"
  printf "SET @intercom_password = CONVERT(X'%s' USING utf8mb4);\n" "$(hex "$password")"
  printf "SET @intercom_privacy_reader = %d;\n" "$reader"
  cat "$account_script"
} | mariadb "$@"
