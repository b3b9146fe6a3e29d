#!/usr/bin/perl
# Feeds one console room entries one at a time, as an operator would: the
# next entry is typed when the screen of the previous one is complete. Writes
# one line per operation to standard output: its id, how long the operator
# waited for its screen (seconds), its outcome (ok, failed: a failure line,
# silent: no result line) and its kind (entry or exit). With --exits-from N,
# each entry of id I is followed by an item 10 for id N + I (a user put in
# the room beforehand), whose outcome is ok only with both of its success
# lines. With --kill-after S and --kill COMMAND, runs COMMAND once S seconds
# into the stream, without pausing it.
#
#   entry_stream.pl --console build/intercom --seconds 8 [--first-id N] \
#     [--exits-from N] [--kill-after S --kill 'scripts/cluster.sh kill 1']
use strict;
use warnings;
use Getopt::Long;
use IPC::Open2;
use IO::Select;
use Time::HiRes qw(time);

my ($console, $seconds, $first, $kill_after, $kill) = ('', 8, 1, -1, '');
my $exits_from = -1;
my $wait_limit = 60;
GetOptions(
  'console=s'    => \$console,
  'seconds=f'    => \$seconds,
  'first-id=i'   => \$first,
  'kill-after=f' => \$kill_after,
  'kill=s'       => \$kill,
  'exits-from=i' => \$exits_from,
  'wait-limit=f' => \$wait_limit,
) && $console or die "usage: $0 --console PATH [--seconds S] ...\n";

$| = 1;
my $prompt = "ESCOLHA A SUA SELECAO: \n";
my $pid    = open2(my $from, my $to, $console);
my $select = IO::Select->new($from);
my $screen = '';

# Reads until the menu's last line; dies when the console does not get there
# within the limit, so that a hang is a failure, not a wait.
sub read_menu {
  my $deadline = time + $wait_limit;
  while (index($screen, $prompt) < 0) {
    my $left = $deadline - time;
    die "the console wrote no menu within $wait_limit s\n" if $left <= 0;
    next unless $select->can_read($left);
    my $got = sysread($from, my $chunk, 65536);
    die "the console ended early\n" unless $got;
    $screen .= $chunk;
  }
  my $done = $screen;
  $screen = '';
  return $done;
}

# Types one operation, waits for its screen and reports it.
sub operation {
  my ($kind, $line, $id) = @_;
  my $t0 = time;
  print $to $line;
  my $text = read_menu();
  my $outcome;
  if ($kind eq 'entry') {
    $outcome =
        $text =~ /Entrou na sala com sucesso/ ? 'ok'
      : $text =~ /Falha ao entrar na sala/    ? 'failed'
      :                                         'silent';
  } else {
    $outcome =
        ($text =~ /Removido da sala/ && $text =~ /saiu da sala com sucesso/) ? 'ok'
      : $text =~ /Falha ao (tentar sair|sair na) sala/ ? 'failed'
      :                                                   'silent';
  }
  printf "%d %.6f %s %s\n", $id, time - $t0, $outcome, $kind;
}

read_menu();
my $start  = time;
my $killer = 0;
for (my $i = 0; time - $start < $seconds; $i++) {
  if (!$killer && $kill_after >= 0 && time - $start >= $kill_after) {
    $killer = fork // die "fork: $!\n";
    if ($killer == 0) { exec('/bin/sh', '-c', $kill) or exit 127; }
  }
  my $id = $first + $i;
  operation('entry', "9 $id u$id $id\n", $id);
  if ($exits_from >= 0) {
    my $leaving = $exits_from + $id;
    operation('exit', "10 $leaving u$leaving $id\n", $leaving);
  }
}
print $to "0\n";
close $to;
waitpid($pid, 0);
my $status = $? >> 8;
waitpid($killer, 0) if $killer;
die "the console ended with status $status\n" if $status;
