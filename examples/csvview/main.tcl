# csvview --
#
#	Shows a CSV file as a table in a ttk window: the planets in data/ by
#	default, or the file named on the command line. Splits the records
#	with tcllib's csv package. Runs the same from this folder (wish
#	main.tcl) and wrapped into one executable (larkwrap finds Tk and csv
#	by itself).
#
#	Options for scripted runs: --report prints the window's widgets and
#	their sizes once it is shown; --quit-after MS ends it that long after
#	the first update (0: right after it).

package require Tk
package require csv

set here [file dirname [info script]]
set file [file join $here data planets.csv]
set report 0
set quitAfter ""
while {[llength $argv]} {
    set argv [lassign $argv word]
    switch -- $word {
	--report {set report 1}
	--quit-after {set argv [lassign $argv quitAfter]}
	default {set file $word}
    }
}

set chan [open $file]
fconfigure $chan -encoding utf-8
set records {}
while {[gets $chan line] >= 0} {
    if {[string trim $line] ne ""} {
	lappend records [csv::split $line]
    }
}
close $chan
set records [lassign $records heading]

wm title . "csvview: [file tail $file]"
ttk::frame .f -padding 8
ttk::label .f.title -text "[file tail $file]: [llength $records] rows" -font TkHeadingFont
set columns [lmap name $heading {string map {" " _} $name}]
ttk::treeview .f.table -columns $columns -show headings -height 10 \
    -yscrollcommand {.f.scroll set}
foreach column $columns name $heading index [lsearch -all $heading *] {
    set width [font measure TkHeadingFont $name]
    foreach record $records {
	set width [expr {max($width, [font measure TkDefaultFont [lindex $record $index]])}]
    }
    .f.table heading $column -text $name
    .f.table column $column -width [expr {$width + 16}]
}
ttk::scrollbar .f.scroll -command {.f.table yview}
ttk::button .f.quit -text Quit -command exit
grid .f.title - -sticky w
grid .f.table .f.scroll -sticky nsew
grid .f.quit - -sticky e -pady {8 0}
grid columnconfigure .f 0 -weight 1
grid rowconfigure .f 1 -weight 1
pack .f -fill both -expand 1

foreach record $records {
    .f.table insert {} end -values $record
}

update
if {$report} {
    puts [list window [winfo width .] [winfo height .] [wm title .]]
    foreach widget {.f.title .f.table .f.scroll .f.quit} {
	puts [list $widget [winfo class $widget] [winfo ismapped $widget] \
		  [winfo width $widget] [winfo height $widget]]
    }
    puts [list rows [llength [.f.table children {}]] \
	      cell [.f.table set [lindex [.f.table children {}] 1] note] \
	      tk [package provide Tk] csv [package provide csv]]
    flush stdout
}
if {$quitAfter ne ""} {
    after $quitAfter exit
}
