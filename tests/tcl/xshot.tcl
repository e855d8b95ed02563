# Shared by the window tests: an X server of our own (Xvfb on a free
# display) and a dump of an application's window with its report.
# Needs ::scratch, ::python3 and ::testTools (helpers.tcl).
set ::xwdSummary [file join $::testTools xwd_summary.py]

# An X server of our own for the window tests: Xvfb on a free display.
proc startXvfb {} {
    if {[auto_execok Xvfb] eq "" || [auto_execok xwd] eq "" || [auto_execok wish8.6] eq ""} {
	return ""
    }
    for {set n 91} {$n < 160} {incr n} {
	if {[file exists /tmp/.X11-unix/X$n] || [file exists /tmp/.X$n-lock]} {
	    continue
	}
	set pid [exec Xvfb :$n -screen 0 800x600x24 -nolisten tcp >/dev/null 2>@1 &]
	for {set i 0} {$i < 100 && ![file exists /tmp/.X11-unix/X$n]} {incr i} {
	    after 50
	}
	if {[file exists /tmp/.X11-unix/X$n]} {
	    set ::xvfbPid $pid
	    return :$n
	}
	catch {exec kill $pid}
    }
    return ""
}
# ::showAndShoot --
#
#	Starts command (a list) on our display with the environment's DISPLAY
#	set, waits for the window's report on stdout (csvview --report),
#	dumps the window with xwd and returns the report's lines and the
#	dump's summary (width height colours commonest-share sha1).
proc showAndShoot {name command} {
    set out [file join $::scratch $name.out]
    set dump [file join $::scratch $name.xwd]
    set ::env(DISPLAY) $::display
    try {
	set pids [exec {*}$command --report --quit-after 4000 </dev/null >$out 2>@1 &]
    } finally {
	unset ::env(DISPLAY)
    }
    for {set i 0} {$i < 200} {incr i} {
	if {[string match "*\nrows *" [readBinary $out]]} {
	    break
	}
	after 50
    }
    set report [split [string trim [readBinary $out]] \n]
    exec xwd -display $::display -name "csvview: planets.csv" -silent -out $dump
    set summary [exec $::python3 $::xwdSummary $dump]
    # Gone before the next window opens at the same place.
    foreach pid $pids {
	catch {exec kill $pid}
    }
    for {set i 0} {$i < 100 && [file isdirectory /proc/[lindex $pids end]]} {incr i} {
	after 50
    }
    list $report $summary
}

