# SPDX-License-Identifier: Apache-2.0
#
# The accounting spool's writer and its check, in one file.
#
# As the writer, FreeRADIUS's perl module loads it (mods-available/radbridge,
# radbridge_spool_file) and calls write_record for each accounting event: its
# record is appended to control:Tmp-String-6/incoming (the radbridge_spool
# policy names the spool) whole, or not at all. A write
# the disk, a quota or the device cut short is taken back off the file and
# fails the request, so the NAS gets no Accounting-Response and sends the
# event again; the next record starts where the last whole one ended.
# (linelog reports a short write as success, and the detail module a failed
# one: either answers an event whose record is a fragment, and the reader
# then takes the fragment and whatever follows it for one record, or drops
# the rest of the file.)
#
# As a program, it checks a spool before its replayer reads it (the
# replayer's unit runs it first):
#
#   perl radbridge-spool-file.pl --check REPLAYER_CONF
#
# REPLAYER_CONF is radbridge-replay-K.conf; the spool is the radacctdir of
# the radbridge-replay.conf next to it, radbridge/spool-K. Every record that
# is not whole there (cut short by a crash in the middle of a write, or by an
# older writer on a full disk; run into by the next record; zeros a power cut
# left) is moved to the spool's cut-short file with a line on standard error
# that names it, so that every whole record after it is delivered. Nothing in
# cut-short is replayed: its events were never answered, and the NAS sent
# them again.
#
# As the replayer's takeover, it hands the writers' file to the replayer
# (the replayer's unit starts it in front of the server, which it then
# becomes):
#
#   perl radbridge-spool-file.pl --replayer FREERADIUS_COMMAND...
#
# The writers append to incoming, a name the replaying server does not read.
# Five times a second, under the writers' lock, the takeover sets aside a
# record cut short at the end of incoming (a writer killed in the middle of
# a write), with a line on standard error that names it, and then renames
# the file, whole records only, to detail-spool, which the replaying server
# reads, when that name is free and the server is through with detail.work.
# The server itself takes a file over by renaming it with no lock, so a
# fragment in a file it reads could not be set aside first: it dropped it.
# detail-spool is still read as before, so records an older writer left
# under that name are delivered too.
# --take-over REPLAYER_CONF does one such step.
#
# All lock a file as the replayer does before they touch it (a POSIX record
# lock from its start, here an open file description's own, so that threads
# of one server exclude each other too).
use strict;
use warnings;
use Errno qw(EAGAIN EACCES EINTR ENOENT EEXIST EINVAL ENOSYS);
use Fcntl qw(O_RDONLY O_RDWR O_WRONLY O_APPEND O_CREAT O_EXCL F_WRLCK F_SETFD SEEK_SET);

# Linux's F_OFD_SETLK, which Perl's Fcntl does not name; struct flock as
# the 64-bit Linux ABIs lay it out (l_type, l_whence, l_start, l_len, l_pid).
# Constants, not file-scope variables: the perl module calls in before the
# file's own statements have set those.
use constant F_OFD_SETLK => 37;
use constant WHOLE_FILE => pack('s!s!x4qqix4', F_WRLCK, SEEK_SET, 0, 0, 0);

# A file size limit (a unit's LimitFSIZE, ulimit -f) inside a record makes
# the write short and the next one raise SIGXFSZ, whose default action ends
# the server before it takes the fragment back; ignored, that write fails
# with EFBIG like any other. At compile time: the perl module calls in
# before the file's own statements run.
BEGIN { $SIG{XFSZ} = 'IGNORE' }

# FreeRADIUS's module results and log levels.
use constant { RLM_MODULE_FAIL => 1, RLM_MODULE_OK => 2, L_ERR => 4 };

# The takeover's step, every fifth of a second: a few system calls, the
# writers' lock held for microseconds.
use constant TICK => 0.2;

# Linux's renameat2 arguments.
use constant { AT_FDCWD => -100, RENAME_NOREPLACE => 1 };
# Whether perl's syscall.ph, which numbers renameat2, is there.
our $syscallHeaders;

our (%RAD_REQUEST, %RAD_CONFIG, %RAD_PERLCONF);


# A record is its header line (the time, not indented), its attributes (a
# tab each) and a blank line; only records end in a blank line, since the
# policy's %{pairs:...} writes a line feed in a value as \n. A header that
# ends another line is the next record's, written after a fragment.
use constant DATE => qr/[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\n/;

sub logError {
    my ($message) = @_;
    if (defined &radiusd::radlog) {
        radiusd::radlog(L_ERR, $message);
    } else {
        print STDERR "radbridge-spool-file: $message\n";
    }
}

# lockFile HANDLE PATH: the lock, trying for up to 2 s while PATH names the
# file (another writer holds it for one write); 1 once had, -1 when PATH
# has moved on (the takeover renamed incoming, or a replayer detail-spool
# to detail.work, which it holds while it reads), 0 otherwise.
sub lockFile {
    my ($fh, $path) = @_;
    for (1 .. 2000) {
        return 1 if fcntl($fh, F_OFD_SETLK, my $lock = WHOLE_FILE);
        return 0 unless $! == EAGAIN || $! == EACCES || $! == EINTR;
        return -1 unless sameFile($fh, $path);
        select(undef, undef, undef, 0.001);
    }
    return 0;
}

# sameFile HANDLE PATH: PATH still names the file open on HANDLE, which has
# not been unlinked (a replayer renames the spool it takes, and removes
# detail.work once it is through).
sub sameFile {
    my ($fh, $path) = @_;
    my @open = stat($fh);
    my @named = stat($path);
    return @open && @named && $open[3] > 0 && $open[0] == $named[0] && $open[1] == $named[1];
}

# readAll HANDLE FROM: the file's bytes from offset FROM to its end.
sub readAll {
    my ($fh, $from) = @_;
    my ($data, $got) = ('', 0);
    sysseek($fh, $from, SEEK_SET) or return undef;
    while (($got = sysread($fh, $data, 1 << 20, length $data))) {}
    return defined $got ? $data : undef;
}

# eachPiece HANDLE CALLBACK: reads the file from its start and calls
# CALLBACK(KEEP, BYTES, OFFSET) for each piece, in order: each whole record
# (KEEP 1), each run of bytes that is not one (KEEP 0), at OFFSET. A record
# at a time in memory, however long the spool. 0 when the file could not be
# read.
sub eachPiece {
    my ($fh, $callback) = @_;
    my $date = DATE;
    my ($record, $bad, $held, $offset, $rest, $chunk) = (undef, 0, undef, 0, '', '');
    # Neighbouring runs that are not records are one piece.
    my $emit = sub {
        my ($keep, $bytes) = @_;
        if (!$keep) {
            $held = defined $held ? $held . $bytes : $bytes;
            return;
        }
        if (defined $held) {
            $callback->(0, $held, $offset);
            $offset += length $held;
            undef $held;
        }
        $callback->(1, $bytes, $offset);
        $offset += length $bytes;
    };
    my $flush = sub {
        return unless defined $record;
        $emit->($bad ? 0 : 1, $record);
        undef $record;
    };
    my $line = sub {
        my ($line) = @_;
        if ($line =~ /^$date\z/) {
            # A header before the blank line: what came before was cut short.
            $bad = 1 if defined $record;
            $flush->();
            ($record, $bad) = ($line, 0);
        } elsif (defined $record && !$bad && $line eq "\n") {
            $bad = 1 unless $record =~ /^\t(?:Timestamp|Donestamp) = [0-9]+\n/m;
            $record .= $line;
            $flush->();
        } else {
            $bad = 1 if !defined $record || $line !~ /^\t[^\0\n]*\n\z/;
            $record .= $line;
        }
    };
    sysseek($fh, 0, SEEK_SET) or return 0;
    while (1) {
        my $got = sysread($fh, $chunk, 1 << 20);
        return 0 unless defined $got;
        $rest .= $chunk;
        my @lines = split /(?<=\n)/, $rest;
        # The last line waits for the rest of it, but at the end.
        $rest = $got && @lines && $lines[-1] !~ /\n\z/ ? pop @lines : '';
        for my $each (@lines) {
            # A header that ends another line is the next record's.
            if ($each =~ /^(.+?)($date)\z/s) {
                $line->($1);
                $line->($2);
            } else {
                $line->($each);
            }
        }
        last unless $got;
    }
    $bad = 1 if defined $record;
    $flush->();
    $callback->(0, $held, $offset) if defined $held;
    return 1;
}

# describe BYTES: what names a piece in the log: its first line, and its
# user and session as far as they are there, printable.
sub describe {
    my ($bytes) = @_;
    my ($first) = $bytes =~ /^([^\n]*)/;
    my $text = "\"$first\"";
    for my $name ('User-Name', 'Acct-Session-Id') {
        $text .= ", $name = $1" if $bytes =~ /^\t\Q$name\E = ([^\n]*)/m;
    }
    $text =~ s/([^\x20-\x7e])/sprintf('\\x%02x', ord $1)/ge;
    return length($text) > 200 ? substr($text, 0, 200) . '...' : $text;
}

# writeWhole HANDLE BYTES: appends BYTES whole; otherwise puts the file
# back at its size before and returns the reason (a short write's is that of
# the write after it).
sub writeWhole {
    my ($fh, $bytes) = @_;
    my $size = -s $fh;
    my $wrote = syswrite($fh, $bytes);
    my $error = "$!";
    if (defined $wrote && $wrote < length $bytes) {
        my $more = syswrite($fh, $bytes, length($bytes) - $wrote, $wrote);
        $error = defined $more ? 'short write' : "$!";
        $wrote += $more // 0;
    }
    if (defined $wrote && $wrote == length $bytes && ($RAD_PERLCONF{sync} // 'no') eq 'yes') {
        require IO::Handle;
        if (!$fh->sync) {
            $error = "$!";
            undef $wrote;
        }
    }
    return undef if defined $wrote && $wrote == length $bytes;
    my $cut = defined $wrote ? "$wrote of " . length($bytes) . " bytes" : "0 of " . length($bytes) . " bytes";
    return "$cut: $error" . (truncate($fh, $size) ? '' : "; the fragment stays (truncate: $!), the replayer's check sets it aside");
}

# setAside DIR BYTES: appends a piece to DIR/cut-short, ended by a blank
# line; the reason when it could not be written whole (the disk that cut
# the record short may still be full).
sub setAside {
    my ($dir, $bytes) = @_;
    $bytes .= "\n" unless $bytes =~ /\n\z/;
    $bytes .= "\n";
    sysopen(my $side, "$dir/cut-short", O_WRONLY | O_APPEND | O_CREAT, 0600) or return "$!";
    my $error = writeWhole($side, $bytes);
    close($side);
    return $error;
}

# cutTail HANDLE PATH DIR SIZE: when the file does not end where a whole
# record ends, moves its last run of bytes that is not one aside; returns
# the file's size after it, or undef.
sub cutTail {
    my ($fh, $path, $dir, $size) = @_;
    return $size if $size == 0;
    sysseek($fh, $size > 2 ? $size - 2 : 0, SEEK_SET) or return undef;
    my $end = '';
    sysread($fh, $end, 2);
    return $size if $end eq "\n\n";
    # The fragment: from the end of the last whole record on.
    my ($from, $step) = ($size, 4096);
    while (1) {
        $from = $from > $step ? $from - $step : 0;
        my $data = readAll($fh, $from);
        return undef unless defined $data;
        my $at = rindex($data, "\n\n", length($data) - 1);
        if ($at >= 0 || $from == 0) {
            $from = $at >= 0 ? $from + $at + 2 : 0;
            last;
        }
        $step *= 2;
    }
    my $fragment = readAll($fh, $from);
    return undef unless defined $fragment;
    my $where = "$path: a record cut short at byte $from (" . length($fragment) . ' bytes, ' . describe($fragment) . ')';
    # Dropped when the side file cannot take it: it is no event's only
    # copy (its write failed, so the NAS was not answered), and the records
    # behind it must not wait for room.
    my $error = setAside($dir, $fragment);
    logError(defined $error ? "$where dropped: $dir/cut-short could not take it ($error)" : "$where set aside in $dir/cut-short");
    truncate($fh, $from) or return undef;
    return $from;
}

# makeDirectory DIR: DIR and any missing directory above it, freerad's
# only, as linelog made them.
sub makeDirectory {
    my ($dir) = @_;
    return 1 if -d $dir;
    (my $parent = $dir) =~ s{/[^/]*$}{};
    return 0 if $parent eq $dir || $parent eq '' || !makeDirectory($parent);
    return mkdir($dir, 0700) || -d $dir;
}

# quoted VALUE: a string value as FreeRADIUS prints it in double quotes,
# which is how the replaying server reads it back: \ " CR LF and tab
# escaped, UTF-8 kept, any other byte above 127 in octal.
sub quoted {
    my ($value) = @_;
    $value =~ s/\0\z//;
    $value =~ s{([\\"\r\n\t])|((?:[\x00-\x08\x0b\x0c\x0e-\x21\x23-\x5b\x5d-\x7f]|[\xc2-\xdf][\x80-\xbf]|\xe0[\xa0-\xbf][\x80-\xbf]|[\xe1-\xec\xee\xef][\x80-\xbf]{2}|\xed[\x80-\x9f][\x80-\xbf]|\xf0[\x90-\xbf][\x80-\xbf]{2}|[\xf1-\xf3][\x80-\xbf]{3}|\xf4[\x80-\x8f][\x80-\xbf]{2})+)|(.)}{
        defined $1 ? '\\' . ({"\r" => 'r', "\n" => 'n', "\t" => 't'}->{$1} // $1)
        : defined $2 ? $2 : sprintf('\\%03o', ord $3)}gse;
    return "\"$value\"";
}

# record: the event's record, laid out as FreeRADIUS's detail files are,
# which the replaying server reads: its time, one attribute a line after a
# tab (a line holding only the tab for one the NAS did not send, which the
# reader skips), its Timestamp, then a blank line. It keeps what the
# replaying server hands radbridge, and the session's id (config's
# attributes, mods-available/radbridge).
sub record {
    my @names = split ' ', $RAD_PERLCONF{attributes} // '';
    my %strings = map { $_ => 1 } split ' ', $RAD_PERLCONF{strings} // '';
    my $now = time;
    my $text = localtime($now) . "\n";
    for my $name (@names) {
        my $value = $RAD_REQUEST{$name};
        my @values = !defined $value ? () : ref $value eq 'ARRAY' ? @$value : ($value);
        $text .= "\t" . join(', ', map { "$name = " . ($strings{$name} ? quoted($_) : $_) } @values) . "\n";
    }
    return $text . "\tTimestamp = $now\n\n";
}

# The writer: FreeRADIUS calls it for each accounting event.
sub write_record {
    my $dir = $RAD_CONFIG{'Tmp-String-6'};
    my $record = record();
    if (!defined $dir) {
        logError('radbridge_spool_file: no spool in control:Tmp-String-6 (policy.d/radbridge)');
        return RLM_MODULE_FAIL;
    }
    my $path = "$dir/incoming";
    for (1 .. 10) {
        my $fh;
        if (!sysopen($fh, $path, O_RDWR | O_APPEND | O_CREAT, 0600)) {
            # The spool's first record makes its directory.
            if ($! == ENOENT && makeDirectory($dir)) {
                next;
            }
            logError("$path: $!");
            return RLM_MODULE_FAIL;
        }
        my $locked = lockFile($fh, $path);
        if (!$locked) {
            logError("$path: not locked within 2 s ($!)");
            return RLM_MODULE_FAIL;
        }
        # Handed to the replayer, or removed, before the lock was had.
        next unless $locked > 0 && sameFile($fh, $path);
        my $size = cutTail($fh, $path, $dir, -s $fh);
        if (!defined $size) {
            logError("$path: its last record could not be checked ($!)");
            return RLM_MODULE_FAIL;
        }
        my $error = writeWhole($fh, $record);
        close($fh);
        return RLM_MODULE_OK unless defined $error;
        logError("$path: record not written ($error): no Accounting-Response, the NAS sends it again");
        return RLM_MODULE_FAIL;
    }
    logError("$path: renamed under the writer ten times");
    return RLM_MODULE_FAIL;
}

# wholeOnly HANDLE: 1 when the file holds whole records only, checked a
# few megabytes at a time, a record ending at each blank line (a day's
# backlog is gigabytes, and the check holds the replayer's start); 0 when
# it holds anything else, undef when it could not be read.
sub wholeOnly {
    my ($fh) = @_;
    my $date = DATE;
    my ($rest, $chunk) = ('', '');
    sysseek($fh, 0, SEEK_SET) or return undef;
    while (1) {
        my $got = sysread($fh, $chunk, 4 << 20);
        return undef unless defined $got;
        last unless $got;
        $rest .= $chunk;
        my $end = rindex($rest, "\n\n");
        # What is left waits for the rest of its record; no record is this long.
        return 0 if length($rest) - ($end + 2) > 1 << 20;
        next if $end < 0;
        for my $record (split /(?<=\n\n)/, substr($rest, 0, $end + 2, '')) {
            # Its header, then lines that begin with a tab, its Timestamp
            # (or Donestamp), no zeros.
            return 0 unless $record =~ /^$date/ && index($record, "\0") < 0 && $record !~ /\n(?!\t|\n?\z)/
                && $record =~ /^\t(?:Time|Done)stamp = [0-9]+\n/m;
        }
    }
    return $rest eq '' ? 1 : 0;
}

# The check: every file of the spool the replayer will read.
sub checkFile {
    my ($dir, $path) = @_;
    sysopen(my $fh, $path, O_RDWR) or return $! == ENOENT ? 1 : 0;
    # Unlocked first: the writer is kept waiting only where there is
    # something to mend.
    my $whole = wholeOnly($fh);
    return 0 unless defined $whole;
    return 1 if $whole;
    my $locked = lockFile($fh, $path);
    return $locked < 0 ? 1 : 0 unless $locked > 0 && sameFile($fh, $path);
    # The whole records, in a file renamed over this one: a writer waiting
    # for the lock then finds the name moved on and opens it again.
    my $temporary = "$path.check";
    unlink($temporary);
    sysopen(my $out, $temporary, O_WRONLY | O_CREAT | O_EXCL, 0600) or return 0;
    my $failed;
    my $read = eachPiece($fh, sub {
        my ($keep, $bytes, $offset) = @_;
        return if defined $failed;
        if ($keep) {
            $failed = writeWhole($out, $bytes);
            return;
        }
        my $where = "$path: a record cut short at byte $offset (" . length($bytes) . ' bytes, ' . describe($bytes) . ')';
        my $error = setAside($dir, $bytes);
        if (defined $error) {
            $failed = "$dir/cut-short could not take the record cut short at byte $offset ($error)";
            return;
        }
        logError("$where set aside in $dir/cut-short");
    });
    $failed = "$!" if !$read && !defined $failed;
    require IO::Handle;
    if (defined $failed || !$out->sync || !close($out) || !rename($temporary, $path)) {
        logError("$path: the whole records could not be rewritten (" . ($failed // "$!") . '); left in place');
        unlink($temporary);
        return 0;
    }
    return 1;
}

# spoolOf REPLAYER_CONF: the directory of the spool the replayer reads.
sub spoolOf {
    my ($conf) = @_;
    my $setting = sub {
        my ($file, $name) = @_;
        open(my $in, '<', $file) or die "radbridge-spool-file: $file: $!\n";
        while (<$in>) { return $1 if /^\Q$name\E = (.*?)\s*$/ }
        return undef;
    };
    my $shard = $setting->($conf, 'radbridge_spool_shard');
    die "radbridge-spool-file: $conf names no radbridge_spool_shard\n" unless defined $shard && $shard =~ /^[1-9][0-9]*$/;
    (my $main = $conf) =~ s{[^/]*$}{radbridge-replay.conf};
    my $logdir = $setting->($main, 'logdir') // '/var/log/freeradius';
    my $radacct = $setting->($main, 'radacctdir') // '${logdir}/radacct';
    $radacct =~ s/\$\{logdir\}/$logdir/g;
    return "$radacct/radbridge/spool-$shard";
}

sub check {
    my ($conf) = @_;
    my $dir = spoolOf($conf);
    return 0 unless -d $dir;
    my $ok = 1;
    opendir(my $list, $dir) or die "radbridge-spool-file: $dir: $!\n";
    # incoming last: its records are the newest.
    my @files = ((sort grep { /^detail(?:\.work|-.*)\z/ && !/\.check\z/ } readdir($list)), 'incoming');
    for my $file (@files) {
        next if -l "$dir/$file" || !-f _;
        $ok = 0 unless checkFile($dir, "$dir/$file");
    }
    return $ok ? 0 : 1;
}


# renameFree FROM TO: renames FROM to TO unless TO exists (an older writer
# may make detail-spool at any time); 1 once done, 0 when TO exists, undef
# on any other error. Linux's renameat2 with RENAME_NOREPLACE (its number
# from perl's syscall.ph); on a file system without it, a rename after a
# look (the race is then with an older writer only).
sub renameFree {
    my ($from, $to) = @_;
    # Known at the first step: a require that found nothing would search
    # @INC again at every one.
    $syscallHeaders //= eval { require 'syscall.ph'; 1 } ? 1 : 0;
    if ($syscallHeaders) {
        return 1 if syscall(SYS_renameat2(), AT_FDCWD, $from, AT_FDCWD, $to, RENAME_NOREPLACE) == 0;
        return 0 if $! == EEXIST;
        return undef unless $! == EINVAL || $! == ENOSYS;
    }
    return 0 if -e $to;
    return rename($from, $to) ? 1 : undef;
}

# takeOver DIR: one step of the takeover, under the writers' lock: a
# record cut short at the end of DIR/incoming set aside, then the file
# renamed to DIR/detail-spool when that name is free. 1 when done or
# nothing to do, 0 on an error (logged).
sub takeOver {
    my ($dir) = @_;
    my $path = "$dir/incoming";
    sysopen(my $fh, $path, O_RDWR) or return $! == ENOENT ? 1 : 0;
    my $locked = lockFile($fh, $path);
    # Held by a writer for longer than 2 s, or gone: the next step.
    return 1 unless $locked > 0 && sameFile($fh, $path);
    my $size = cutTail($fh, $path, $dir, -s $fh);
    if (!defined $size) {
        logError("$path: its last record could not be checked ($!)");
        return 0;
    }
    # Handed over only once the replayer is through with its work file: it
    # takes one file a poll, so the file it takes next then holds every
    # record written until just before (as the spool did that the writers
    # appended to).
    return 1 if $size == 0 || -e "$dir/detail.work";
    my $renamed = renameFree($path, "$dir/detail-spool");
    if (!defined $renamed) {
        logError("$path: not renamed to $dir/detail-spool ($!)");
        return 0;
    }
    return 1;
}

# replayerUser MAIN_CONF: the user and group of its security section.
sub replayerUser {
    my ($conf) = @_;
    my ($user, $group) = ('freerad', 'freerad');
    open(my $in, '<', $conf) or die "radbridge-spool-file: $conf: $!\n";
    while (<$in>) {
        $user = $1 if /^\s*user\s*=\s*([^\s#]+)/;
        $group = $1 if /^\s*group\s*=\s*([^\s#]+)/;
    }
    return ($user, $group);
}

# dropTo USER GROUP: this process as USER, with GROUP alone.
sub dropTo {
    my ($user, $group) = @_;
    my $uid = getpwnam($user);
    my $gid = getgrnam($group);
    die "radbridge-spool-file: no user $user or group $group\n" unless defined $uid && defined $gid;
    $) = "$gid $gid";
    $( = $gid;
    $< = $> = $uid;
    die "radbridge-spool-file: could not become $user: $!\n" unless $< == $uid && $> == $uid && $( == $gid;
}

# replayer COMMAND...: the takeover, five times a second in a process of its own,
# for the spool of the replaying server that COMMAND (freeradius -n
# radbridge-replay-K [-d RADDB] ...) starts, which this process then
# becomes: the server keeps the unit's main process and its signals. The
# takeover ends with it.
sub replayer {
    my @command = @_;
    my ($raddb, $name) = ('/etc/freeradius/3.0', 'radiusd');
    for my $k (0 .. $#command - 1) {
        $raddb = $command[$k + 1] if $command[$k] eq '-d';
        $name = $command[$k + 1] if $command[$k] eq '-n';
    }
    my $dir = spoolOf("$raddb/$name.conf");
    # The pipe's end the server holds closes when it ends.
    pipe(my $ended, my $alive) or die "radbridge-spool-file: pipe: $!\n";
    my $server = $$;
    my $pid = fork();
    die "radbridge-spool-file: fork: $!\n" unless defined $pid;
    if ($pid) {
        close($ended);
        fcntl($alive, F_SETFD, 0) or die "radbridge-spool-file: fcntl: $!\n";
        exec { $command[0] } @command or die "radbridge-spool-file: $command[0]: $!\n";
    }
    close($alive);
    $0 = "radbridge-spool-file: takeover of $dir";
    # Started as root (the server then drops to its security section's
    # user itself): the takeover as that user first, never as root in the
    # spool's directory.
    dropTo(replayerUser("$raddb/radbridge-replay.conf")) if $> == 0;
    $SIG{TERM} = $SIG{INT} = $SIG{HUP} = 'DEFAULT';
    while (getppid() == $server) {
        eval { takeOver($dir) if -d $dir; 1 } or logError("$dir: the takeover failed: $@");
        my $bits = '';
        if (defined $ended) {
            vec($bits, fileno($ended), 1) = 1;
            # Readable only at its end (the server has ended, or closed it
            # at its start: then the parent is watched alone).
            if (select($bits, undef, undef, TICK) > 0) {
                last if getppid() != $server;
                close($ended);
                undef $ended;
            }
        } else {
            select(undef, undef, undef, TICK);
        }
    }
    exit 0;
}

if (!defined &radiusd::radlog) {
    if (@ARGV == 2 && $ARGV[0] eq '--check') {
        exit check($ARGV[1]);
    }
    if (@ARGV == 2 && $ARGV[0] eq '--take-over') {
        my $dir = spoolOf($ARGV[1]);
        exit(!-d $dir || takeOver($dir) ? 0 : 1);
    }
    if (@ARGV >= 2 && $ARGV[0] eq '--replayer') {
        replayer(@ARGV[1 .. $#ARGV]);
    }
    print STDERR "usage: perl radbridge-spool-file.pl --check RADDB/radbridge-replay-K.conf\n",
        "       perl radbridge-spool-file.pl --take-over RADDB/radbridge-replay-K.conf\n",
        "       perl radbridge-spool-file.pl --replayer FREERADIUS_COMMAND...\n";
    exit 2;
}
1;
