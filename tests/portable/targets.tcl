# Shared by the tests of the baseline runtimes (build/targets, made by
# tools/baseline/build.sh): kits made for them and run in Debian 11
# userlands (tools/baseline/userland.sh), checked with binutils.

set ::build $env(LARKSPUR_BUILD)
set ::repo [file dirname [file dirname [file dirname [file normalize [info script]]]]]
set ::larkwrap [file join $::build larkwrap]
set ::targets [file join $::build targets]

# Runs command (a list) with stdin holding the bytes stdin; a list of exit
# status, stdout, stderr.
proc runList {command {stdin ""}} {
    dict values [run $command -input [writeBinary run-stdin $stdin]]
}

# Wraps into scratch/kits/name with build/larkwrap; an error when it fails.
proc wrapKit {name args} {
    set kit [file join $::scratch kits $name]
    file mkdir [file dirname $kit]
    lassign [runList [list $::larkwrap wrap {*}$args -o $kit]] status out err
    if {$status != 0} {
        error "larkwrap wrap $args: $err"
    }
    return $kit
}

# The path of a Debian 11 userland (made once, cached outside the tree).
proc userland {kind} {
    exec [file join $::repo tools baseline userland.sh] $kind 2>@1
}

# Copies the files (a list) into a fresh folder of the userland at root;
# returns the folder's path inside it.
proc rootPrepare {root files} {
    set inside /tmp/larkspur-test-[pid]
    file delete -force $root$inside
    file mkdir $root$inside
    foreach file $files {
	file copy $file $root$inside/
    }
    return $inside
}

# The command line that runs command (a list, its first word a program in
# the folder inside or on the userland's PATH) in the userland at root,
# in that folder, with /proc and /dev and nothing of this machine's
# environment but env (a list of NAME=VALUE).
proc rootCommand {root inside command {env {}}} {
    set script {root=$1 dir=$2; shift 2
	mount -t proc proc "$root/proc" && mount --bind /dev "$root/dev" &&
	exec chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/root LANG=C.UTF-8 \
	    sh -c 'cd "$0" && exec env "$@"' "$dir" "$@"}
    list unshare -m --propagation private sh -c $script sh $root $inside {*}$env {*}$command
}

# Runs command with the files in the userland at root (rootPrepare,
# rootCommand); returns exit status, stdout and stderr.
proc inRoot {root files command {env {}} {stdin ""}} {
    set inside [rootPrepare $root $files]
    try {
	return [runList [rootCommand $root $inside $command $env] $stdin]
    } finally {
	file delete -force $root$inside
    }
}

# The symbol versions of one family (GLIBC, GLIBCXX) that the ELF file
# needs, newest last, as binutils reads them.
proc neededVersions {file family} {
    set objdump objdump
    if {[string match *ARM* [exec readelf -h $file 2>/dev/null]]
	    || [string match *AArch64* [exec readelf -h $file 2>/dev/null]]} {
	set objdump aarch64-linux-gnu-objdump
    }
    set versions [regexp -all -inline "\\m${family}_(\[0-9.\]+)\\M" [exec -ignorestderr $objdump -T $file]]
    lsort -unique -command {package vcompare} [lmap {- v} $versions {set v}]
}

# The names of the debug sections of the ELF file, as readelf lists them.
proc debugSections {file} {
    regexp -all -inline {\.z?debug_[a-z_.]+} [exec readelf -S -W $file 2>/dev/null]
}

# What every shipped binary must keep to: glibc 2.28, GCC 8's libstdc++,
# no debug information. Returns "" or what breaks the rule.
proc floorBreaches {file} {
    set glibc [lindex [neededVersions $file GLIBC] end]
    set glibcxx [lindex [neededVersions $file GLIBCXX] end]
    set breaches {}
    if {$glibc ne "" && [package vcompare $glibc 2.28] > 0} {
	lappend breaches "glibc $glibc"
    }
    if {$glibcxx ne "" && [package vcompare $glibcxx 3.4.25] > 0} {
	lappend breaches "GLIBCXX $glibcxx"
    }
    if {[llength [debugSections $file]]} {
	lappend breaches "debug sections [debugSections $file]"
    }
    return $breaches
}
