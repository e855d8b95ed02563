# jsontree --
#
#	Shows a JSON document as a tree in a ttk window: the sample in data/
#	by default, or the file named on the command line. Parses with
#	tcllib's json package. Runs the same from this folder (wish main.tcl)
#	and wrapped into one executable (larkwrap finds Tk and json itself).
#
#	Options for scripted runs: --report prints the window's widgets and
#	their sizes once it is shown; --quit-after MS ends it that long after
#	the first update (0: right after it).

package require Tk
package require json

set here [file dirname [info script]]
set file [file join $here data sample.json]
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
set document [json::json2dict [read $chan]]
close $chan

# json2dict gives objects and arrays both as Tcl lists: an even-length
# list whose keys are words is shown as an object, any other list of two
# or more elements as an array.
proc isObject {value} {
    if {![string is list $value] || [llength $value] < 2 || [llength $value] % 2} {
	return 0
    }
    foreach {key -} $value {
	if {![regexp {^[A-Za-z_][\w-]*$} $key]} {
	    return 0
	}
    }
    return 1
}

proc addNode {tree parent key value} {
    set item [$tree insert $parent end -text $key -open 1]
    if {[isObject $value]} {
	dict for {k v} $value {
	    addNode $tree $item $k $v
	}
    } elseif {[string is list $value] && [llength $value] > 1} {
	set index 0
	foreach element $value {
	    addNode $tree $item "\[$index\]" $element
	    incr index
	}
    } else {
	$tree set $item value $value
    }
}

wm title . "jsontree: [file tail $file]"
ttk::frame .f -padding 8
ttk::label .f.title -text [file tail $file] -font TkHeadingFont
ttk::treeview .f.tree -columns value -height 12 -yscrollcommand {.f.scroll set}
.f.tree heading #0 -text key
.f.tree heading value -text value
.f.tree column #0 -width 180
.f.tree column value -width 220
ttk::scrollbar .f.scroll -command {.f.tree yview}
ttk::button .f.quit -text Quit -command exit
grid .f.title - -sticky w
grid .f.tree .f.scroll -sticky nsew
grid .f.quit - -sticky e -pady {8 0}
grid columnconfigure .f 0 -weight 1
grid rowconfigure .f 1 -weight 1
pack .f -fill both -expand 1

dict for {key value} $document {
    addNode .f.tree {} $key $value
}

update
if {$report} {
    puts [list window [winfo width .] [winfo height .] [wm title .]]
    foreach widget {.f.title .f.tree .f.scroll .f.quit} {
	puts [list $widget [winfo class $widget] [winfo ismapped $widget] \
		  [winfo width $widget] [winfo height $widget]]
    }
    puts [list items [llength [.f.tree children {}]] tk [package provide Tk] \
	      json [package provide json] library $tk_library]
    flush stdout
}
if {$quitAfter ne ""} {
    after $quitAfter exit
}
