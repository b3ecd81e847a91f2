# fish completion for quillo: subcommands, options, and the COM ports and drive letters of the
# device maps (asked of "quillo complete-targets").

set -l commands status drives ports list install remove info pack doctor serve files get put rm mkdir rmdir mv cp backup restore verify
set -l port_commands drives doctor files get put rm mkdir rmdir mv cp backup restore serve
set -l target_commands list install remove verify

function __quillo_args_after_command
    # Number of words after the subcommand, without options.
    set -l words (commandline -opc)
    set -l n 0
    set -l seen 0
    for w in $words[2..-1]
        if string match -q -- '-*' $w
            continue
        end
        if test $seen -eq 0
            set seen 1
        else
            set n (math $n + 1)
        end
    end
    echo $n
end

complete -c quillo -f
complete -c quillo -s v -l verbose -d 'Show every engine step'
complete -c quillo -s q -l quiet -d 'Results and failures only'
complete -c quillo -l baud -x -a '115200 57600 38400 19200 9600 7200 4800 3600 2400 1200 300' -d 'Serial rate'
complete -c quillo -l json -d 'Print one JSON document'
complete -c quillo -l version -d 'Show the version'

complete -c quillo -n "not __fish_seen_subcommand_from $commands" -a status -d 'Start-up report, maps and version'
complete -c quillo -n "not __fish_seen_subcommand_from $commands" -a drives -d 'Drive letters here or on the handheld'
complete -c quillo -n "not __fish_seen_subcommand_from $commands" -a ports -d 'COM ports that can be opened'
complete -c quillo -n "not __fish_seen_subcommand_from $commands" -a list -d 'Packages installed on a target'
complete -c quillo -n "not __fish_seen_subcommand_from $commands" -a install -d 'Install package files'
complete -c quillo -n "not __fish_seen_subcommand_from $commands" -a remove -d 'Remove installed packages'
complete -c quillo -n "not __fish_seen_subcommand_from $commands" -a info -d 'What a package file holds'
complete -c quillo -n "not __fish_seen_subcommand_from $commands" -a pack -d 'Build a package file'
complete -c quillo -n "not __fish_seen_subcommand_from $commands" -a doctor -d 'Check the serial setup'
complete -c quillo -n "not __fish_seen_subcommand_from $commands" -a serve -d 'Emulate a handheld'
complete -c quillo -n "not __fish_seen_subcommand_from $commands" -a files -d 'List files on the handheld'
complete -c quillo -n "not __fish_seen_subcommand_from $commands" -a get -d 'Fetch files from the handheld'
complete -c quillo -n "not __fish_seen_subcommand_from $commands" -a put -d 'Send files to the handheld'
complete -c quillo -n "not __fish_seen_subcommand_from $commands" -a rm -d 'Remove files on the handheld'
complete -c quillo -n "not __fish_seen_subcommand_from $commands" -a mkdir -d 'Make directories on the handheld'
complete -c quillo -n "not __fish_seen_subcommand_from $commands" -a rmdir -d 'Remove directories on the handheld'
complete -c quillo -n "not __fish_seen_subcommand_from $commands" -a mv -d 'Move a file on the handheld'
complete -c quillo -n "not __fish_seen_subcommand_from $commands" -a cp -d 'Copy a file on the handheld'
complete -c quillo -n "not __fish_seen_subcommand_from $commands" -a backup -d 'Back the handheld up'
complete -c quillo -n "not __fish_seen_subcommand_from $commands" -a restore -d 'Put a backup back'
complete -c quillo -n "not __fish_seen_subcommand_from $commands" -a verify -d 'Check installed items'

# The target: COM ports, or drive letters too where a card drive will do.
complete -c quillo -n "__fish_seen_subcommand_from $port_commands; and test (__quillo_args_after_command) -eq 0" -a '(quillo complete-targets --ports 2>/dev/null)'
complete -c quillo -n "__fish_seen_subcommand_from $target_commands; and test (__quillo_args_after_command) -eq 0" -a '(quillo complete-targets --all 2>/dev/null)'
complete -c quillo -n "__fish_seen_subcommand_from install info verify put get pack backup restore; and test (__quillo_args_after_command) -ge 1" -F

complete -c quillo -n "__fish_seen_subcommand_from list files" -s l -l long -d 'Tab-separated long form'
complete -c quillo -n "__fish_seen_subcommand_from install" -s y -l yes -d 'Answer yes to every question'
complete -c quillo -n "__fish_seen_subcommand_from install" -s n -l no -d 'Answer no to every question'
complete -c quillo -n "__fish_seen_subcommand_from install" -l all -d 'Every version of a title'
complete -c quillo -n "__fish_seen_subcommand_from install remove restore" -l dry-run -d 'Change nothing'
complete -c quillo -n "__fish_seen_subcommand_from pack" -s o -l output -r -d 'Package file to write'
complete -c quillo -n "__fish_seen_subcommand_from files get put" -s r -l recursive -d 'Directories too'
complete -c quillo -n "__fish_seen_subcommand_from get put mv cp restore" -s f -l force -d 'Replace what is in the way'
complete -c quillo -n "__fish_seen_subcommand_from backup" -s i -l incremental -d 'Fetch only what changed'
complete -c quillo -n "__fish_seen_subcommand_from verify" -l content -d 'Fetch and compare the bytes'
complete -c quillo -n "__fish_seen_subcommand_from serve" -s d -l drive -x -d 'A drive, LETTER=DIR'
complete -c quillo -n "__fish_seen_subcommand_from serve" -l free -x -d 'Free space reported'
complete -c quillo -n "__fish_seen_subcommand_from serve" -l log -d 'Log the commands served'
complete -c quillo -n "__fish_seen_subcommand_from serve" -l keep -d "Keep serving after the peer's exit"
complete -c quillo -n "__fish_seen_subcommand_from serve" -l no-robust -d 'Refuse robust mode'
complete -c quillo -n "__fish_seen_subcommand_from serve" -l timeout -x -d 'Read time-out in ms'
