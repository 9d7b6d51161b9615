#!/usr/bin/perl
# Runs every example of one Markdown document and compares what it prints with what
# the document says it prints. Called by docs_test.sh, which sets up the scratch
# directory (the current directory), the installed vorn and the compiler.
#
# What counts as an example:
#   ```islisp      a transcript: lines starting with "> " are input forms (a form whose
#                  parentheses are still open continues on the next lines), the lines
#                  after each are what the interactive loop prints for it; one vorn
#                  session per block. An input line may show the whole prompt
#                  (":islisp > form"); it must then be the prompt vorn wrote.
#   ```console     a shell session: lines starting with "$ " are commands (run by bash in
#                  the scratch directory, one shell per block), the lines after each are
#                  their standard output and standard error.
#   <!-- example: FILE -->      the next block is written to FILE; NAME.c is compiled
#                  into the program NAME; for libNAME.so the block is written to NAME.c
#                  and compiled into that shared library; other files (NAME.lsp, data)
#                  are only written.
#   <!-- output: NAME ARG... --> the next block is the standard output of running the
#                  program NAME (./NAME ARG...) or, for NAME.lsp, of vorn NAME.lsp ARG...;
#                  the run must exit with status 0.
# An islisp or c block that is none of these is an error: every piece of Lisp or C in a
# document runs. Blocks of other kinds (text, sh) are prose.
#
# usage: docs_test.pl DOCUMENT [--names-from SOURCE_DIR]
#   --names-from: also require a reference entry "`(NAME" in a table row for every special
#   operator, defining operator and primitive function of the source tables.
# Environment: VORN (the vorn program), DOCS_CC (C compiler command with the flags every
# example is built with), DOCS_TIMEOUT (seconds per command).
use strict;
use warnings;

my $doc = shift @ARGV or die "usage: docs_test.pl DOCUMENT [--names-from SOURCE_DIR]\n";
my $names_from;
if (@ARGV && $ARGV[0] eq '--names-from') { shift @ARGV; $names_from = shift @ARGV; }
my $vorn = $ENV{VORN} or die "VORN is not set\n";
my $cc = $ENV{DOCS_CC} // 'gcc';
my $timeout = $ENV{DOCS_TIMEOUT} // 300;
(my $doc_name = $doc) =~ s{.*/}{};

my $failures = 0;
my $examples = 0;  # whether any was found

sub fail {
  my ($line, $message) = @_;
  print "$doc_name:$line: $message\n";
  $failures++;
}

sub write_file {
  my ($path, $text) = @_;
  open(my $fh, '>', $path) or die "cannot write $path: $!\n";
  print $fh $text;
  close $fh;
}

sub read_file {
  my ($path) = @_;
  open(my $fh, '<', $path) or return '';
  local $/;
  my $text = <$fh>;
  close $fh;
  return $text // '';
}

sub shell_quote {
  my ($s) = @_;
  $s =~ s/'/'\\''/g;
  return "'$s'";
}

# Runs a shell command line; returns its exit status (124 after the timeout).
sub run {
  my ($command) = @_;
  system('bash', '-c', "timeout $timeout $command");
  return $? == -1 ? 127 : ($? & 127 ? 128 + ($? & 127) : $? >> 8);
}

# Shows the difference of two texts with diff -u.
sub show_difference {
  my ($want, $got) = @_;
  write_file('.want', $want);
  write_file('.got', $got);
  system('diff', '-u', '--label', 'document', '--label', 'actual', '.want', '.got');
}

# Drops trailing blank lines: the loop ends every result with a fresh line, and a
# document leaves blank lines between entries for readability.
sub trim_end {
  my ($text) = @_;
  $text =~ s/\s+\z//;
  return $text;
}

# ---- reading the document -------------------------------------------------------------

sub parse_blocks {
  my @lines = split /\n/, read_file($doc), -1;
  my (@blocks, $directive, $directive_line);
  for (my $i = 0; $i < @lines; $i++) {
    my $line = $lines[$i];
    if ($line =~ /^<!--\s*(example|output):\s*(.*?)\s*-->\s*$/) {
      fail($i + 1, "directive not followed by a fenced block") if $directive;
      $directive = [$1, $2];
      $directive_line = $i + 1;
      next;
    }
    if ($line =~ /^(```+|~~~+)\s*([\w+-]*)/) {
      my ($fence, $lang, $start) = ($1, $2, $i + 1);
      my @body;
      for ($i++; $i < @lines && $lines[$i] !~ /^\Q$fence\E\s*$/; $i++) { push @body, $lines[$i]; }
      fail($start, "fenced block never closed") if $i >= @lines;
      push @blocks, { lang => $lang, line => $start, text => join('', map { "$_\n" } @body),
                      directive => $directive };
      $directive = undef;
      next;
    }
    if ($directive && $line =~ /\S/) {
      fail($directive_line, "directive not followed by a fenced block");
      $directive = undef;
    }
  }
  fail($directive_line, "directive not followed by a fenced block") if $directive;
  return @blocks;
}

# ---- islisp transcripts ----------------------------------------------------------------

# How many parentheses a line of Lisp leaves open, outside strings, |names|, character
# literals and comments; $state carries an open string or |name| over to the next line.
sub open_parens {
  my ($line, $state) = @_;
  my $depth = 0;
  my @c = split //, $line;
  for (my $i = 0; $i < @c; $i++) {
    my $ch = $c[$i];
    if ($$state) {
      if ($ch eq '\\') { $i++; next; }
      $$state = '' if $ch eq $$state;
      next;
    }
    if ($ch eq '"' || $ch eq '|') { $$state = $ch; next; }
    last if $ch eq ';';
    if ($ch eq '#' && $i + 1 < @c && $c[$i + 1] eq '\\') { $i += 2; next; }
    $depth++ if $ch eq '(';
    $depth-- if $ch eq ')';
  }
  return $depth;
}

# Splits what the interactive loop wrote into the output of each form: every read starts
# with a prompt (the package path, then " > ") at the start of a line. Returns the
# outputs and the prompts (package paths), each output after its prompt.
sub split_at_prompts {
  my ($text) = @_;
  my (@segments, @prompts);
  my $current;
  my $line_start = 1;
  while (length $text) {
    if ($line_start && $text =~ s/^((?::[^\s:>]+)*) > //) {
      push @prompts, $1;
      push @segments, $current if defined $current;
      $current = '';
      next;  # another prompt may follow at once (a form that printed nothing)
    }
    $text =~ s/^([^\n]*\n?)//;
    $current .= $1 if defined $current;
    $line_start = 0;
    $line_start = 1 if $1 =~ /\n\z/;
  }
  push @segments, $current if defined $current;
  return (\@segments, \@prompts);
}

sub run_transcript {
  my ($block) = @_;
  my @lines = split /\n/, $block->{text};
  my (@entries, $entry);
  for (my $i = 0; $i < @lines; $i++) {
    my $line = $lines[$i];
    if ($line =~ /^((?::[^\s:>]+)+ )?> (.*)$/) {
      my $prompt = defined $1 ? substr($1, 0, -1) : undef;
      $entry = { line => $block->{line} + 1 + $i, input => "$2\n", output => '', prompt => $prompt };
      push @entries, $entry;
      my $state = '';
      my $depth = open_parens($2, \$state);
      while (($depth > 0 || $state) && $i + 1 < @lines) {
        $i++;
        $entry->{input} .= "$lines[$i]\n";
        $depth += open_parens($lines[$i], \$state);
      }
    } elsif ($entry) {
      $entry->{output} .= "$line\n";
    } elsif ($line =~ /\S/) {
      fail($block->{line} + 1 + $i, "islisp block that is not a transcript (lines must start with \"> \")");
      return;
    }
  }
  unless (@entries) {
    fail($block->{line}, "islisp block without any input form");
    return;
  }
  write_file('.input', join('', map { $_->{input} } @entries));
  my $status = run(shell_quote($vorn) . ' < .input > .stdout 2> .stderr');
  my ($segments, $prompts) = split_at_prompts(read_file('.stdout'));
  my @segments = @$segments;
  my $stderr = read_file('.stderr');
  if ($status != 0 || $stderr ne '' || @segments != @entries + 1) {
    fail($block->{line}, "transcript run: exit status $status, " . scalar(@segments)
         . " prompts for " . scalar(@entries) . " forms");
    print "--- standard output:\n", read_file('.stdout'), "--- standard error:\n", $stderr;
    return;
  }
  for my $k (0 .. $#entries) {
    my $prompt = $entries[$k]->{prompt};
    if (defined $prompt && $prompt ne $prompts->[$k]) {
      fail($entries[$k]->{line}, "the prompt is \"$prompts->[$k] > \", not \"$prompt > \"");
    }
    my $want = trim_end($entries[$k]->{output});
    my $got = trim_end($segments[$k]);
    next if $want eq $got;
    fail($entries[$k]->{line}, "the loop printed something else for this form");
    show_difference("$want\n", "$got\n");
  }
}

# ---- console sessions ------------------------------------------------------------------

sub run_console {
  my ($block) = @_;
  my @lines = split /\n/, $block->{text};
  my (@entries, $entry);
  for my $i (0 .. $#lines) {
    if ($lines[$i] =~ /^\$ (.*)$/) {
      $entry = { line => $block->{line} + 1 + $i, command => $1, output => '' };
      push @entries, $entry;
    } elsif ($entry) {
      $entry->{output} .= "$lines[$i]\n";
    } elsif ($lines[$i] =~ /\S/) {
      fail($block->{line} + 1 + $i, "console block must start with a \"\$ \" command");
      return;
    }
  }
  # One shell runs the commands in order; a separator line goes before each one.
  my $separator = "\x1e-- next command --";
  # $? survives the separator, so that "echo $?" reports the command before it.
  my $script = "exec 2>&1\n";
  for my $e (@entries) {
    $script .= "vorn_status=\$?; printf '%s\\n' '$separator'; (exit \$vorn_status)\n$e->{command}\n";
  }
  write_file('.session', $script);
  my $status = run('bash .session > .stdout');
  my @outputs = split /^\Q$separator\E\n/m, read_file('.stdout'), -1;
  shift @outputs;
  if ($status == 124 || @outputs != @entries) {
    fail($block->{line}, "console session stopped early (exit status $status)");
    print read_file('.stdout');
    return;
  }
  for my $k (0 .. $#entries) {
    my $want = trim_end($entries[$k]->{output});
    my $got = trim_end($outputs[$k]);
    next if $want eq $got;
    fail($entries[$k]->{line}, "the command printed something else");
    show_difference("$want\n", "$got\n");
  }
}

# ---- files, programs and their output --------------------------------------------------

sub run_example {
  my ($block) = @_;
  my $file = $block->{directive}[1];
  if ($file !~ m{^[\w.+-]+$}) {
    fail($block->{line}, "example file name must be a plain name: $file");
    return;
  }
  my $compile;
  if ($file =~ /^lib([\w+-]+)\.so$/) {
    write_file("$1.c", $block->{text});
    $compile = "$cc -shared -fPIC -Wall -Werror \$(pkg-config --cflags vorn) $1.c -o $file";
  } elsif ($file =~ /^([\w+-]+)\.c$/) {
    write_file($file, $block->{text});
    $compile = "$cc -Wall -Werror -pthread $file -o $1 \$(pkg-config --cflags --libs vorn)";
  } else {
    write_file($file, $block->{text});
    return;
  }
  if ($block->{lang} ne 'c') {
    fail($block->{line}, "C example in a block marked \"$block->{lang}\"");
  }
  if (run("$compile > .compile 2>&1") != 0) {
    fail($block->{line}, "$file does not compile");
    print read_file('.compile');
  }
}

sub run_output {
  my ($block) = @_;
  my @words = split ' ', $block->{directive}[1];
  my $name = shift @words;
  unless (defined $name && -e $name) {
    fail($block->{line}, "output of " . ($name // 'nothing') . ", which no example made");
    return;
  }
  my $arguments = join ' ', map { shell_quote($_) } @words;
  my $command = $name =~ /\.lsp$/ ? shell_quote($vorn) . " $name $arguments" : "./$name $arguments";
  my $status = run("$command < /dev/null > .stdout 2> .stderr");
  my $want = $block->{text};
  my $got = read_file('.stdout');
  if ($status != 0) {
    fail($block->{line}, "$name exited with status $status");
    print "--- standard error:\n", read_file('.stderr');
  }
  if ($want ne $got) {
    fail($block->{line}, "$name printed something else");
    show_difference($want, $got);
  }
}

# ---- the reference covers every operator ---------------------------------------------

sub check_reference {
  my ($source, @blocks) = @_;
  my %documented;
  for my $line (split /\n/, read_file($doc)) {
    next unless $line =~ /^\|([^|]*)\|/;
    my $cell = $1;
    $documented{$1} = 1 while $cell =~ /`\(([^\s`()]+)/g;
  }
  my @tables = (
    ['primitive function', "$source/builtins/primitives.cpp", qr/^\s*\{"([^"]+)", PKG_/, 173],
    ['special or defining operator', "$source/core/startup.cpp", qr/\{"([^"]+)", KIND_(?:ISLISP|SYSTEM)\}/, 53],
  );
  for my $table (@tables) {
    my ($kind, $path, $pattern, $count) = @$table;
    my @names;
    for my $line (split /\n/, read_file($path)) {
      while ($line =~ /$pattern/g) { push @names, $1; }
    }
    if (@names != $count) {
      fail(1, "found " . scalar(@names) . " names of the ${kind}s in $path, not $count");
      next;
    }
    for my $name (@names) {
      fail(1, "no reference entry \"`($name ...)`\" for the $kind $name") unless $documented{$name};
    }
  }
}

# ---- main --------------------------------------------------------------------------------

my @blocks = parse_blocks();
for my $block (@blocks) {
  my $directive = $block->{directive};
  if ($directive && $directive->[0] eq 'example') {
    $examples++;
    run_example($block);
  } elsif ($directive) {
    $examples++;
    run_output($block);
  } elsif ($block->{lang} eq 'islisp') {
    $examples++;
    run_transcript($block);
  } elsif ($block->{lang} eq 'console') {
    $examples++;
    run_console($block);
  } elsif ($block->{lang} eq 'c' || $block->{lang} eq 'lisp') {
    fail($block->{line}, "$block->{lang} block that is neither an example nor a transcript");
  }
}
check_reference($names_from, @blocks) if $names_from;
# A document whose examples the parser no longer finds must not pass unnoticed.
fail(1, "no examples found") unless $examples;
exit($failures ? 1 : 0);
