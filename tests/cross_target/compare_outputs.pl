#!/usr/bin/perl
# Compares what two targets' vorn printed for one test: byte for byte, except that a
# number may differ in the last place of a single float (the transcendental functions
# come from each target's C library). Prints the first difference and exits 1.
# usage: compare_outputs.pl FILE_A FILE_B
use strict;
use warnings;

my ($file_a, $file_b) = @ARGV;
die "usage: compare_outputs.pl FILE_A FILE_B\n" unless defined $file_b;

sub lines_of {
  my ($path) = @_;
  open(my $fh, '<', $path) or die "cannot read $path: $!\n";
  local $/;
  my $text = <$fh> // '';
  close $fh;
  return split(/\n/, $text, -1);
}

my $number = qr/^[-+]?(?:\d+\.\d*|\.\d+|\d+)(?:[eE][-+]?\d+)?$/;

# The single float nearest to the text, as an integer that counts floats in order.
sub float_rank {
  my ($text) = @_;
  my $bits = unpack('l<', pack('f<', $text));
  return $bits < 0 ? -2147483648 - $bits : $bits;
}

# Two tokens agree when equal, or when both are numbers with a decimal point or exponent
# whose nearest single floats are at most one apart.
sub tokens_agree {
  my ($a, $b) = @_;
  return 1 if $a eq $b;
  return 0 unless $a =~ $number && $b =~ $number && "$a$b" =~ /[.eE]/;
  return abs(float_rank($a) - float_rank($b)) <= 1;
}

my @a = lines_of($file_a);
my @b = lines_of($file_b);
my $lines = @a > @b ? @a : @b;
for my $i (0 .. $lines - 1) {
  my ($la, $lb) = ($a[$i], $b[$i]);
  if (!defined $la || !defined $lb) {
    printf "line %d: only one output has it: %s\n", $i + 1, defined $la ? $la : $lb;
    exit 1;
  }
  next if $la eq $lb;
  # Tokens: numbers and the runs of other characters between them, so "(1.0 2.5)"
  # compares number by number and the rest exactly.
  my @ta = split(/([-+]?(?:\d+\.\d*|\.\d+|\d+)(?:[eE][-+]?\d+)?)/, $la, -1);
  my @tb = split(/([-+]?(?:\d+\.\d*|\.\d+|\d+)(?:[eE][-+]?\d+)?)/, $lb, -1);
  my $same = @ta == @tb;
  for (my $k = 0; $same && $k < @ta; ++$k) { $same = tokens_agree($ta[$k], $tb[$k]); }
  next if $same;
  printf "line %d differs:\n  %s\n  %s\n", $i + 1, $la, $lb;
  exit 1;
}
exit 0;
