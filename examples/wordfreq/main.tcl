# wordfreq --
#
#	Reports the most frequent words of a text: the poem in data/ by
#	default, or the files named on the command line. Runs the same from
#	this folder (tclsh main.tcl) and wrapped into one executable.

set here [file dirname [info script]]
lappend auto_path [file join $here lib]
package require wordstat 1.0
package require msgcat

# Messages in the root locale, and in German for LANG=de_DE.UTF-8.
msgcat::mcset {} heading "%s: %d words, %d different; the %d most frequent:"
msgcat::mcset {} source "(read from %s)"
msgcat::mcset de heading "%s: %d W\u00f6rter, %d verschiedene; die %d h\u00e4ufigsten:"
msgcat::mcset de source "(gelesen aus: %s)"

set top 5
set files $argv
if {![llength $files]} {
    set files [list [file join $here data tyger.txt]]
}
foreach file $files {
    set chan [open $file]
    fconfigure $chan -encoding utf-8
    set text [read $chan]
    close $chan

    set counts [wordstat::count [wordstat::words $text]]
    set total [tcl::mathop::+ 0 {*}[dict values $counts]]
    puts [msgcat::mc heading [file tail $file] $total [dict size $counts] $top]
    foreach {word count} [wordstat::top $counts $top] {
	puts [format "%6d  %s" $count $word]
    }
}
set where [expr {[info exists ::larkspur::wrapped] ? "the kit" : "disk"}]
puts [msgcat::mc source $where]
