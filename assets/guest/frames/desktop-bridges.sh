@include clipboard-agent
@include input-and-file-bridges
