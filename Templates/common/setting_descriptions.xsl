<?xml version="1.0" encoding="UTF-8"?>
<!-- What every setting of the settings pages means, in one place: its
     label, its kind and, where it helps, one line on what it does. The
     settings template renders each field from here; a setting missing here
     is shown by its bare name, and the template test names it.

     <section name="S" shared="A B"> holds the settings of section S; the
     names in "shared" take the <shared> entry of that name. A <setting>:
       kind   flag     on or off (stored YES/NO)
              number   a whole number; "decimal" allows a fraction and a
                       sign; "unit" and "min"/"max" as shown to the user
              choice   one of its <option value="stored">meaning</option>,
                       or the options of the <choices> named by "choices"
              address  a mail address or a host; "list" when several,
                       separated by commas
              language one of the languages the page lists (its
                       Language elements)
              domain   one of the domains the page lists (its Domains/
                       Domain elements), stored by its number; 0: none
              password a secret: never shown back, masked wherever
                       settings are listed
              text     free text; "tag" marks a subject tag, whose hint
                       shows how a tagged subject reads
       label  the field's label; help  one line under it.
       own    the label as a user reads it of himself on his dashboard,
              account and options pages; a setting without it means
              nothing to him on the first two and is left off there.
     <units> gives each unit a setting names its form after the number 1
     (<unit many="days" one="day"/>).
     A section's fields follow the order of its settings here, then that of
     "shared".
     Labels, units and help are language texts. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">

  <xsl:variable name="qm-setting-description-tree">

    <!-- ==== Values several settings share ==== -->
    <choices id="fail-action">
      <option value="0">[$Tag and score the message$]</option>
      <option value="1">[$Move the message to the user's quarantine, tag and score it$]</option>
      <option value="2">[$Reject the message$]</option>
      <option value="3">[$Discard the message without a word$]</option>
    </choices>
    <choices id="on-error">
      <option value="0">[$Go on as if the check had not run$]</option>
      <option value="1">[$Ask the sender to try again later (421)$]</option>
      <option value="2">[$Keep the message in the holding queue$]</option>
    </choices>
    <choices id="virus-action">
      <option value="0">[$Reject the message$]</option>
      <option value="1">[$Move the message to the administrators' quarantine$]</option>
    </choices>
    <choices id="off-on">
      <option value="0">[$Off$]</option>
      <option value="1">[$On$]</option>
    </choices>
    <choices id="schedule">
      <option value="0">[$Only when asked for$]</option>
      <option value="1">[$Once a night$]</option>
      <option value="2">[$Every few hours, as set below$]</option>
    </choices>
    <choices id="canonicalization">
      <option value="0">[$Simple$]</option>
      <option value="1">[$Relaxed$]</option>
    </choices>
    <choices id="hash">
      <option value="1">[$SHA-1$]</option>
      <option value="2">[$SHA-256$]</option>
    </choices>

    <!-- ==== Units: the form after the number 1 ==== -->
    <units>
      <unit many="[$KB per second$]" one="[$KB per second$]"/>
      <unit many="[$KB$]" one="[$KB$]"/>
      <unit many="[$MB$]" one="[$MB$]"/>
      <unit many="[$attempts$]" one="[$attempt$]"/>
      <unit many="[$bits$]" one="[$bit$]"/>
      <unit many="[$bytes$]" one="[$byte$]"/>
      <unit many="[$connections$]" one="[$connection$]"/>
      <unit many="[$days$]" one="[$day$]"/>
      <unit many="[$entries$]" one="[$entry$]"/>
      <unit many="[$files$]" one="[$file$]"/>
      <unit many="[$headers$]" one="[$header$]"/>
      <unit many="[$hops$]" one="[$hop$]"/>
      <unit many="[$hours$]" one="[$hour$]"/>
      <unit many="[$levels$]" one="[$level$]"/>
      <unit many="[$messages$]" one="[$message$]"/>
      <unit many="[$milliseconds$]" one="[$millisecond$]"/>
      <unit many="[$minutes past the hour$]" one="[$minute past the hour$]"/>
      <unit many="[$minutes$]" one="[$minute$]"/>
      <unit many="[$points$]" one="[$point$]"/>
      <unit many="[$recipients$]" one="[$recipient$]"/>
      <unit many="[$rows$]" one="[$row$]"/>
      <unit many="[$seconds$]" one="[$second$]"/>
      <unit many="[$thousand bytes$]" one="[$thousand bytes$]"/>
      <unit many="[$threads$]" one="[$thread$]"/>
      <unit many="[$times$]" one="[$time$]"/>
      <unit many="[$tokens$]" one="[$token$]"/>
    </units>

    <shared name="ExcludeTrusted" kind="flag" label="[$Skip mail that matches the white list$]"/>
    <shared name="ExcludeAuth" kind="flag" label="[$Skip clients that logged on (SMTP AUTH)$]"/>
    <shared name="ExcludeDES" kind="flag" label="[$Skip the domains' own mail servers$]"/>
    <shared name="ExcludeOutbound" kind="flag" label="[$Skip mail sent by local users$]"/>
    <shared name="OnError" kind="choice" choices="on-error" label="[$When the check itself fails$]"
            help="[$A failed check: a DNS query or a service that does not answer.$]"/>
    <shared name="FailAction" kind="choice" choices="fail-action" label="[$When the check fails$]"
            help="[$Rejecting or discarding ignores the tag and the score.$]"/>
    <shared name="TagSubject" kind="flag" label="[$Tag the subject$]"/>
    <shared name="SubjectTag" kind="text" tag="1" label="[$Subject tag$]"
            help="[$The tag goes before the subject in square brackets: type it without them.$]"/>
    <shared name="AddFailScore" kind="flag" label="[$Add to the message's spam score$]"/>
    <shared name="FailScore" kind="number" decimal="1" unit="[$points$]" label="[$Score to add$]"/>
    <shared name="PassScore" kind="number" decimal="1" unit="[$points$]" label="[$Score to add when the check passes$]"
            help="[$A negative score makes the message less likely to count as spam.$]"/>

    <!-- ==== Screening ==== -->
    <section name="GreyListing" label="[$Greylisting$]" shared="ExcludeTrusted ExcludeAuth ExcludeDES">
      <setting name="EnableGreylisting" kind="flag" label="[$Use greylisting$]"
               help="[$Mail from an unknown sender, address and client is refused for a while; real servers try again.$]"/>
      <setting name="RefuseInterval" kind="number" unit="[$minutes$]" min="0" label="[$Refuse a new sender for$]"/>
      <setting name="PassInterval" kind="number" unit="[$days$]" min="0" label="[$Forget a sender, address and client after$]"/>
      <setting name="NoIP" kind="flag" label="[$Match sender and recipient only, not the client address$]"/>
      <setting name="NoIPSPF" kind="flag" label="[$Match sender and recipient only when the sender passed SPF$]"/>
    </section>

    <section name="SpamScoring" label="[$Spam score$]" shared="SubjectTag ExcludeTrusted ExcludeAuth ExcludeDES">
      <setting name="Enable" kind="flag" label="[$Act on the message's total spam score$]"/>
      <setting name="RejectMessageOnScore" kind="flag" label="[$Reject a message whose score reaches$]"/>
      <setting name="RejectionScore" kind="number" decimal="1" unit="[$points$]" label="[$Rejection score$]"/>
      <setting name="QuarantineOnScore" kind="flag" label="[$Quarantine a message whose score reaches$]"/>
      <setting name="QuarantineScore" kind="number" decimal="1" unit="[$points$]" label="[$Quarantine score$]"/>
      <setting name="TagOnScore" kind="flag" label="[$Tag the subject of a message whose score reaches$]"/>
      <setting name="TagScore" kind="number" decimal="1" unit="[$points$]" label="[$Tagging score$]"/>
    </section>

    <section name="SMTPAuthentication" label="[$SMTP authentication$]">
      <setting name="ForceAUTH" kind="flag" label="[$Local senders must log on (SMTP AUTH)$]"/>
      <setting name="ForceAUTHExemptLocal" kind="flag" label="[$Except mail to local recipients$]"/>
      <setting name="ForceAUTHExemptDES" kind="flag" label="[$Except the domains' own mail servers$]"/>
      <setting name="AuthMustMatch" kind="flag" label="[$The sender must be the account that logged on$]"/>
      <setting name="ForceAUTHReserved" kind="flag" label="[$Reserved mailboxes must log on$]"
               help="[$Mail sent as one of the reserved mailboxes of a local domain needs a log-on.$]"/>
      <setting name="Reserved" kind="text" list="1" label="[$Reserved mailboxes$]"
               help="[$Empty means postmaster, webmaster and abuse.$]"/>
    </section>

    <section name="CBV" label="[$Call-back verification$]" shared="FailAction TagSubject SubjectTag AddFailScore FailScore OnError ExcludeTrusted ExcludeAuth ExcludeOutbound">
      <setting name="Enable" kind="flag" label="[$Verify the sender with a call back$]"
               help="[$The sender's mail server is asked whether the sender's address exists.$]"/>
      <setting name="UseVrfy" kind="flag" label="[$Ask with VRFY when the server offers it$]"/>
      <setting name="TryNullFromFirst" kind="flag" label="[$Call back with an empty sender first$]"/>
      <setting name="FromAddress" kind="address" label="[$Sender of the call back$]"
               help="[$Without a domain the checked domain is added.$]"/>
    </section>

    <section name="BlocklistActions" label="[$Block list$]" shared="ExcludeTrusted ExcludeAuth ExcludeDES">
      <setting name="BlocklistAction" kind="choice" label="[$Mail that matches the block list$]">
        <option value="0">[$Refuse it$]</option>
        <option value="1">[$Move it to the user's quarantine as spam$]</option>
      </setting>
      <setting name="Disconnect" kind="flag" label="[$Close the connection when refusing$]"/>
    </section>

    <section name="BandwidthThrottling" label="[$Bandwidth$]" shared="ExcludeTrusted ExcludeAuth ExcludeDES">
      <setting name="EnableInbound" kind="flag" label="[$Limit the speed of inbound mail$]"/>
      <setting name="InboundKBs" kind="number" unit="[$KB per second$]" min="0" label="[$Inbound speed$]"/>
      <setting name="EnableOutbound" kind="flag" label="[$Limit the speed of outbound mail$]"
               help="[$Mail from local senders is outbound, all other mail inbound.$]"/>
      <setting name="OutboundKBs" kind="number" unit="[$KB per second$]" min="0" label="[$Outbound speed$]"/>
    </section>

    <section name="DomainKeys" label="[$DomainKeys and DKIM checks$]" shared="FailAction TagSubject SubjectTag AddFailScore FailScore PassScore ExcludeTrusted ExcludeAuth ExcludeDES">
      <setting name="EnableDKChecking" kind="flag" label="[$Check DomainKeys signatures$]"/>
      <setting name="EnableDKIMChecking" kind="flag" label="[$Check DKIM signatures$]"/>
    </section>

    <section name="DKDKIM" label="[$DomainKeys and DKIM options$]" shared="OnError">
      <setting name="DKIMSignWithBodyLengthTag" kind="flag" label="[$Sign with the body length (l=)$]"
               help="[$Lets anyone add text below the signed body; leave it off unless a receiver needs it.$]"/>
      <setting name="DKIMSignWithQueryMethod" kind="flag" label="[$Sign with the query method (q=)$]"/>
      <setting name="DKIMSignWithTimeStamp" kind="flag" label="[$Sign with the time of signing (t=)$]"/>
      <setting name="DKIMSignWithCopiedHeaders" kind="flag" label="[$Sign with copies of the signed headers (z=)$]"/>
      <setting name="DKIMHash" kind="choice" choices="hash" label="[$Signature hash$]"
               help="[$Signatures are made with SHA-256 whatever is chosen.$]"/>
      <setting name="DKIMBodyHash" kind="choice" choices="hash" label="[$Body hash$]"/>
      <setting name="DKIMHeaderCanon" kind="choice" choices="canonicalization" label="[$Header canonicalization$]"/>
      <setting name="DKIMBodyCanon" kind="choice" choices="canonicalization" label="[$Body canonicalization$]"/>
      <setting name="DKIMSignatureTTL" kind="number" unit="[$days$]" min="0" label="[$Signatures expire after$]"
               help="[$0 counts as 7 days.$]"/>
      <setting name="DKIMVerifyHonorBodyLengthTag" kind="flag" label="[$Honour the body length of signatures checked$]"/>
      <setting name="DKIMHonorADSP" kind="flag" label="[$Honour the sender domain's signing practices (ADSP)$]"/>
      <setting name="DKIMVerifySubjectIsRequired" kind="flag" label="[$A valid signature must cover the subject$]"/>
      <setting name="KeyBitSize" kind="number" unit="[$bits$]" min="1024" max="4096" label="[$Size of new signing keys$]"/>
      <setting name="SimpleCanon" kind="flag" label="[$Sign DomainKeys with simple canonicalization$]"
               help="[$Off: nofws.$]"/>
    </section>

    <section name="VirusScanning" label="[$Virus scanning$]" shared="OnError ExcludeTrusted ExcludeAuth ExcludeDES">
      <setting name="Enable" kind="flag" label="[$Scan messages for viruses$]"/>
      <setting name="OnVirusAction" kind="choice" choices="virus-action" label="[$When a virus is found$]"/>
      <setting name="AttemptClean" kind="flag" label="[$Try to remove the virus$]"
               help="[$A message whose virus was removed passes.$]"/>
      <setting name="QuarantineUnscannableMessages" kind="flag" label="[$Quarantine messages that could not be scanned$]"/>
    </section>

    <section name="VirusPlugins" label="[$Antivirus engines$]">
      <setting name="EnableClamAV" kind="flag" label="[$Use the ClamAV engine$]"/>
      <setting name="EnableKLAV" kind="flag" label="[$Use the KLAV engine$]"/>
    </section>

    <section name="VirusUpdates" label="[$Virus signature updates$]">
      <setting name="EnableAutomaticUpdates" kind="flag" label="[$Update the virus signatures automatically$]"/>
      <setting name="AutoUpdateInterval" kind="choice" label="[$How often$]">
        <option value="Hourly">[$Every hour$]</option>
        <option value="Daily">[$Every day$]</option>
      </setting>
      <setting name="HourlyOffset" kind="number" unit="[$minutes past the hour$]" min="0" max="59" label="[$Hourly update at$]"/>
      <setting name="DailyOffset" kind="text" label="[$Daily update at (HH:MM)$]"/>
    </section>

    <section name="SPF" label="[$SPF$]" shared="PassScore OnError ExcludeTrusted ExcludeAuth ExcludeDES">
      <setting name="Enable" kind="flag" label="[$Check SPF$]"
               help="[$Whether the client may send mail for the sender's domain, as that domain publishes.$]"/>
      <setting name="AddPassScore" kind="flag" label="[$Add a score when the check passes$]"/>
    </section>
    <section name="SPFHardFail" label="[$SPF: the sender is not allowed (fail)$]" shared="FailAction TagSubject SubjectTag AddFailScore FailScore"/>
    <section name="SPFSoftFail" label="[$SPF: the sender is probably not allowed (soft fail)$]" shared="FailAction TagSubject SubjectTag AddFailScore FailScore"/>
    <section name="SenderID" label="[$Sender ID$]" shared="PassScore OnError ExcludeTrusted ExcludeAuth ExcludeDES">
      <setting name="Enable" kind="flag" label="[$Check Sender ID$]"
               help="[$Whether the client may send mail for the purported responsible address.$]"/>
      <setting name="AddPassScore" kind="flag" label="[$Add a score when the check passes$]"/>
    </section>
    <section name="SenderIDHardFail" label="[$Sender ID: the sender is not allowed (fail)$]" shared="FailAction TagSubject SubjectTag AddFailScore FailScore"/>
    <section name="SenderIDSoftFail" label="[$Sender ID: the sender is probably not allowed (soft fail)$]" shared="FailAction TagSubject SubjectTag AddFailScore FailScore"/>
    <section name="SPFSenderIDOptions" label="[$SPF and Sender ID options$]">
      <setting name="InsertSPFHeader" kind="flag" label="[$Add a Received-SPF header$]"/>
      <setting name="NoReceivedHeaderOnNone" kind="flag" label="[$No header when the domain publishes no record$]"/>
      <setting name="SPFRetaskSPF1" kind="flag" label="[$Sender ID may use SPF version 1 records$]"/>
    </section>

    <section name="OutboundFooters" label="[$Outbound footer$]">
      <setting name="Enable" kind="flag" label="[$Add a footer to outbound mail$]"/>
      <setting name="Footer" kind="text" label="[$Footer text$]"/>
    </section>

    <section name="AttachmentFilter" label="[$Attachment filtering$]">
      <setting name="Block" kind="text" list="1" label="[$Attachments to refuse$]"/>
      <setting name="Quarantine" kind="text" list="1" label="[$Attachments to quarantine$]"/>
      <setting name="EmailOnViolationOfBlock" kind="flag" label="[$Send a mail when a message is refused for an attachment$]"/>
      <setting name="EmailOnViolationOfQuarantine" kind="flag" label="[$Send a mail when a message is quarantined for an attachment$]"/>
    </section>

    <section name="Tarpit" label="[$Tarpitting$]" shared="ExcludeTrusted ExcludeAuth ExcludeDES">
      <setting name="Enable" kind="flag" label="[$Slow down clients that send to many recipients$]"/>
      <setting name="Threshold" kind="number" unit="[$recipients$]" min="0" label="[$Start after$]"/>
      <setting name="Interval" kind="number" unit="[$seconds$]" min="0" label="[$Delay before each command$]"/>
      <setting name="Scale" kind="number" decimal="1" unit="[$times$]" label="[$Multiply the delay after each wait by$]"/>
      <setting name="EHLODelay" kind="number" unit="[$seconds$]" min="0" label="[$Delay before answering EHLO$]"
               help="[$0: no delay.$]"/>
      <setting name="EHLODelayExemptAuth" kind="flag" label="[$No EHLO delay for clients that logged on before$]"/>
    </section>

    <section name="ReverseLookup" label="[$Reverse look-ups$]" shared="OnError">
      <setting name="InsertLookupHeader" kind="flag" label="[$Add the look-up results as headers$]"/>
      <setting name="IPLookup" kind="flag" label="[$Look up the client's PTR record$]"/>
      <setting name="PTRExcludeAUTH" kind="flag" label="[$PTR: skip clients that logged on$]"/>
      <setting name="PTRExcludeTrusted" kind="flag" label="[$PTR: skip clients on the white list$]"/>
      <setting name="PTRExcludeDES" kind="flag" label="[$PTR: skip the domains' own mail servers$]"/>
      <setting name="PTRCloseOnNoneFound" kind="flag" label="[$PTR: close the connection when the client has no PTR record$]"/>
      <setting name="PTRCloseOnNoMatch" kind="flag" label="[$PTR: close the connection when the PTR name does not lead back to the client$]"/>
      <setting name="HeloLookup" kind="flag" label="[$Look up the HELO name$]"/>
      <setting name="HeloExcludeAUTH" kind="flag" label="[$HELO: skip clients that logged on$]"/>
      <setting name="HeloExcludeTrusted" kind="flag" label="[$HELO: skip clients on the white list$]"/>
      <setting name="HeloExcludeDES" kind="flag" label="[$HELO: skip the domains' own mail servers$]"/>
      <setting name="HeloExemptDES" kind="flag" label="[$HELO: skip the domains' own mail servers$]"/>
      <setting name="HeloCloseIfForged" kind="flag" label="[$HELO: close the connection when the name does not lead to the client$]"/>
      <setting name="HeloRefuse" kind="flag" label="[$HELO: refuse a name that does not resolve$]"/>
      <setting name="HeloShutdown" kind="flag" label="[$HELO: close the connection for a name that does not resolve$]"/>
      <setting name="Helo501" kind="flag" label="[$HELO: answer 501 (permanent) instead of 451$]"/>
      <setting name="MailLookup" kind="flag" label="[$Look up the sender's domain (MAIL FROM)$]"/>
      <setting name="MailExcludeAUTH" kind="flag" label="[$MAIL: skip clients that logged on$]"/>
      <setting name="MailExcludeTrusted" kind="flag" label="[$MAIL: skip clients on the white list$]"/>
      <setting name="MailExcludeDES" kind="flag" label="[$MAIL: skip the domains' own mail servers$]"/>
      <setting name="MailCloseIfForged" kind="flag" label="[$MAIL: close the connection when the domain does not lead to the client$]"/>
      <setting name="MailRefuse" kind="flag" label="[$MAIL: refuse a domain that does not resolve$]"/>
      <setting name="MailShutdown" kind="flag" label="[$MAIL: close the connection for a domain that does not resolve$]"/>
      <setting name="Mail501" kind="flag" label="[$MAIL: answer 501 (permanent) instead of 451$]"/>
    </section>

    <section name="RelayControl" label="[$Relay control$]">
      <setting name="RefuseToRelayMail" kind="flag" label="[$Refuse to relay mail between foreign domains$]"
               help="[$Relaying between foreign domains is always refused; nothing reads this switch at present.$]"/>
      <setting name="RelayIfDES" kind="flag" label="[$Relay for the domains' own mail servers$]"/>
      <setting name="ValidateLocalSender" kind="flag" label="[$Refuse local senders from outside$]"
               help="[$Mail claiming a local sender is refused unless it comes from the domains' own mail servers.$]"/>
      <setting name="VLSUnlessToLocal" kind="flag" label="[$Except mail to local recipients$]"/>
      <setting name="VLSUnlessAuth" kind="flag" label="[$Except clients that logged on$]"/>
      <setting name="VLSUnlessTrusted" kind="flag" label="[$Except clients on the white list$]"/>
      <setting name="ValidateSender" kind="flag" label="[$Refuse unknown senders of local domains$]"
               help="[$A sender that cannot be checked yet is asked to try again.$]"/>
      <setting name="VSUnlessDES" kind="flag" label="[$Except the domains' own mail servers$]"/>
      <setting name="VSUnlessAuth" kind="flag" label="[$Except clients that logged on$]"/>
      <setting name="VSUnlessTrusted" kind="flag" label="[$Except clients on the white list$]"/>
    </section>

    <section name="BATV" label="[$Bounce address tags$]" shared="ExcludeTrusted ExcludeAuth ExcludeDES">
      <setting name="Enable" kind="flag" label="[$Tag the sender address of outbound mail (BATV)$]"
               help="[$Bounces to an untagged or wrongly tagged address can then be told from real ones.$]"/>
      <setting name="Reject" kind="flag" label="[$Refuse bounces whose tag is invalid or expired$]"/>
      <setting name="AutoRotate" kind="flag" label="[$Make a new key regularly$]"/>
      <setting name="AutoRotateDays" kind="number" unit="[$days$]" min="0" label="[$New key every$]"/>
      <setting name="SaveOldKey" kind="flag" label="[$Keep old keys$]" help="[$Has no effect: old keys are kept for the days below.$]"/>
      <setting name="SaveOldKeyDays" kind="number" unit="[$days$]" min="0" label="[$Keep an old key for$]"/>
    </section>

    <section name="DNSBlacklist" label="[$DNS block lists$]" shared="FailAction TagSubject SubjectTag AddFailScore FailScore ExcludeTrusted ExcludeAuth ExcludeDES">
      <setting name="Enable" kind="flag" label="[$Check the client address against DNS block lists$]"/>
    </section>
    <section name="DNSBlacklistOptions" label="[$DNS block list options$]" shared="OnError">
      <setting name="SendMessage" kind="flag" label="[$Give the list's own text as the reason$]"/>
      <setting name="StopOnFirstMatch" kind="flag" label="[$Stop at the first list that names the client$]"/>
      <setting name="CheckReceived" kind="flag" label="[$Also check the addresses of the Received headers$]"/>
      <setting name="ReceivedSMTPCount" kind="number" unit="[$headers$]" min="0" label="[$Received headers to check$]" help="[$0: all.$]"/>
      <setting name="ReceivedSMTPSkipFirst" kind="number" unit="[$headers$]" min="0" label="[$Skip the first Received headers$]"/>
      <setting name="ReceivedSMTPSkipLast" kind="number" unit="[$headers$]" min="0" label="[$Skip the last Received headers$]"/>
    </section>

    <section name="URIBL" label="[$URI block lists$]" shared="FailAction TagSubject SubjectTag AddFailScore OnError ExcludeTrusted ExcludeAuth ExcludeDES">
      <setting name="Enable" kind="flag" label="[$Check the links in messages against URI block lists$]"/>
      <setting name="FailScore" kind="text" label="[$Score to add$]"
               help="[$The word uribl adds the scores of the lists that matched.$]"/>
    </section>

    <section name="SpamD" label="[$Spam daemon$]" shared="ExcludeTrusted ExcludeAuth ExcludeOutbound ExcludeDES">
      <setting name="EnableSpamD" kind="flag" label="[$Score messages with the spam daemon$]"/>
      <setting name="OnScoreAppendQMScore" kind="flag" label="[$Add the daemon's score to the message's score$]"/>
      <setting name="RejectMessageOnScore" kind="flag" label="[$Reject a message whose daemon score reaches$]"/>
      <setting name="RejectionScore" kind="number" decimal="1" unit="[$points$]" label="[$Rejection score$]"/>
      <setting name="QuarantineOnScore" kind="flag" label="[$Quarantine a message whose daemon score reaches$]"/>
      <setting name="QuarantineScore" kind="number" decimal="1" unit="[$points$]" label="[$Quarantine score$]"/>
      <setting name="MessageSizeLimit" kind="number" unit="[$KB$]" min="0" label="[$Do not pass messages of this size or more$]"
               help="[$0: every message.$]"/>
    </section>

    <section name="SpamDConfig" label="[$Spam daemon options$]" shared="OnError">
      <setting name="LocalSpamD" kind="flag" label="[$Run the spam daemon here$]"
               help="[$Off: the daemon at the host and port below.$]"/>
      <setting name="Host" kind="address" label="[$Spam daemon host$]"/>
      <setting name="Port" kind="number" min="1" max="65535" label="[$Spam daemon port$]"/>
      <setting name="SAUpdate" kind="flag" label="[$Update the spam rules$]"/>
      <setting name="AutoUpdate" kind="choice" choices="schedule" label="[$When to update the rules$]"/>
      <setting name="UpdateHours" kind="number" unit="[$hours$]" min="0" label="[$Update every$]"/>
      <setting name="EnableBayes" kind="flag" label="[$Use Bayesian classification$]"/>
      <setting name="BayesLearning" kind="choice" choices="schedule" label="[$When to learn from the learning folders$]"/>
      <setting name="LearnHours" kind="number" unit="[$hours$]" min="0" label="[$Learn every$]"/>
      <setting name="BayesMinHam" kind="number" unit="[$messages$]" min="0" label="[$Good messages needed before use$]"/>
      <setting name="BayesMinSpam" kind="number" unit="[$messages$]" min="0" label="[$Spam messages needed before use$]"/>
      <setting name="LearnSizeLimit" kind="flag" label="[$Learn only from messages up to a size$]"/>
      <setting name="LearnSizeLimitBytes" kind="number" unit="[$bytes$]" min="0" label="[$Largest message to learn from$]"/>
      <setting name="BayesAutoLearn" kind="flag" label="[$Learn automatically from clear verdicts$]"/>
      <setting name="AutoHamScore" kind="number" decimal="1" unit="[$points$]" label="[$Learn as good below$]"/>
      <setting name="BayesLearnHamOutOnly" kind="flag" label="[$Learn good mail only from outbound mail$]"/>
      <setting name="AutoSpamScore" kind="number" decimal="1" unit="[$points$]" label="[$Learn as spam above$]"/>
      <setting name="BayesLearnSpamInOnly" kind="flag" label="[$Learn spam only from inbound mail$]"/>
      <setting name="BayesExpireTokens" kind="flag" label="[$Forget old tokens$]"/>
      <setting name="MaxBayesTokens" kind="number" unit="[$tokens$]" min="0" label="[$Tokens to keep$]"/>
      <setting name="MaxThreads" kind="number" min="1" label="[$Daemon processes$]"/>
      <setting name="MaxChildren" kind="number" unit="[$connections$]" min="1" label="[$Connections per daemon process$]"/>
      <setting name="SemaphoreTimeout" kind="number" unit="[$milliseconds$]" min="0" label="[$Wait for a free daemon process$]"/>
      <setting name="ShowWindow" kind="flag" label="[$Show the daemon's window$]"/>
      <setting name="Debug" kind="flag" label="[$Run the daemon with debugging output$]"/>
      <setting name="UpdateURL" kind="text" label="[$Address of the rule updates$]"/>
      <setting name="UpdateVersion" kind="number" min="0" label="[$Rule version installed$]"/>
      <setting name="SpamLearnAddress" kind="text" label="[$Mailbox that learns spam$]"/>
      <setting name="HamLearnAddress" kind="text" label="[$Mailbox that learns good mail$]"/>
      <setting name="PingInterval" kind="number" unit="[$seconds$]" min="0" label="[$Check the daemon every$]"/>
    </section>

    <section name="VBR" label="[$Certification (VBR)$]" shared="OnError ExcludeOutbound">
      <setting name="VBRSign" kind="flag" label="[$Certify outbound mail (VBR)$]"/>
      <setting name="VBRVerify" kind="flag" label="[$Check the certification of inbound mail$]"/>
      <setting name="TrustedCertifiers" kind="address" list="1" label="[$Trusted certifiers$]"/>
      <setting name="OnCertifiedAction" kind="choice" label="[$Certified mail$]">
        <option value="0">[$Exempt it from the spam checks$]</option>
        <option value="1">[$Add the score below$]</option>
      </setting>
      <setting name="CertifiedAppendScore" kind="number" decimal="1" unit="[$points$]" label="[$Score for certified mail$]"/>
    </section>

    <section name="Signing" label="[$Message signing$]">
      <setting name="SignDKIM" kind="flag" label="[$Sign outbound mail with DKIM$]"/>
      <setting name="SignDK" kind="flag" label="[$Sign outbound mail with DomainKeys$]"/>
      <setting name="SignVBR" kind="flag" label="[$Add VBR certification to outbound mail$]"/>
      <setting name="Selector" kind="text" label="[$Signing selector$]"/>
      <setting name="VBRCertifiers" kind="address" list="1" label="[$Certifiers that vouch for this domain$]"/>
    </section>

    <section name="OutbreakProtection" label="[$Outbreak protection$]" shared="OnError">
      <setting name="ManualCaching" kind="choice" choices="off-on" label="[$Manual caching$]"/>
      <setting name="MaxScanSize" kind="number" unit="[$bytes$]" min="0" label="[$Largest message to classify$]" help="[$0: no limit.$]"/>
      <setting name="VODCacheMaxEntries" kind="number" unit="[$entries$]" min="0" label="[$Verdict cache$]"/>
      <setting name="ClassCacheMaxEntries" kind="number" unit="[$entries$]" min="0" label="[$Class cache$]"/>
    </section>
    <section name="OutbreakProtectionExclusions" label="[$Outbreak protection: exceptions$]" shared="ExcludeTrusted ExcludeAuth ExcludeDES"/>
    <section name="OutbreakProtectionSpam" label="[$Outbreak protection: spam$]" shared="FailAction TagSubject SubjectTag AddFailScore FailScore">
      <setting name="Enable" kind="flag" label="[$Classify messages with outbreak protection$]"/>
    </section>
    <section name="OutbreakProtectionPotentialSpam" label="[$Outbreak protection: possible spam$]" shared="FailAction TagSubject SubjectTag AddFailScore FailScore"/>
    <section name="OutbreakProtectionBulk" label="[$Outbreak protection: bulk mail$]" shared="FailAction TagSubject SubjectTag AddFailScore FailScore"/>
    <section name="OutbreakProtectionVirus" label="[$Outbreak protection: viruses$]" shared="ExcludeTrusted ExcludeDES">
      <setting name="Enable" kind="flag" label="[$Stop virus outbreaks$]"/>
      <setting name="OnVirusAction" kind="choice" choices="virus-action" label="[$When a virus is found$]"/>
    </section>
    <section name="OutbreakProtectionProxy" label="[$Outbreak protection: proxy$]">
      <setting name="ProxyAccess" kind="choice" choices="off-on" label="[$Reach the service through a proxy$]"/>
      <setting name="ProxyServerAddress" kind="address" label="[$Proxy host$]"/>
      <setting name="ProxyPort" kind="number" min="1" max="65535" label="[$Proxy port$]"/>
      <setting name="ProxyAuth" kind="text" label="[$Proxy authentication scheme$]"/>
      <setting name="ProxyUserName" kind="text" label="[$Proxy user name$]"/>
      <setting name="ProxyPassword" kind="password" label="[$Proxy password$]"/>
      <setting name="ProxyUserDomain" kind="text" label="[$Proxy user domain$]"/>
    </section>

    <section name="DynamicScreen" label="[$Dynamic screening$]" shared="ExcludeTrusted ExcludeAuth ExcludeDES">
      <setting name="Enable" kind="flag" label="[$Block clients that misbehave$]"/>
      <setting name="ScreeningInterval" kind="number" unit="[$minutes$]" min="0" label="[$Block a client for$]"/>
      <setting name="ScreenConnections" kind="flag" label="[$Block clients that connect too often$]"/>
      <setting name="ConnectionThreshold" kind="number" unit="[$connections$]" min="0" label="[$Connections allowed$]"/>
      <setting name="ConnectionInterval" kind="number" unit="[$minutes$]" min="0" label="[$Within$]"/>
      <setting name="BadRcptThreshold" kind="number" unit="[$recipients$]" min="0" label="[$Block after unknown recipients$]" help="[$0: never.$]"/>
      <setting name="CloseOnRcptError" kind="flag" label="[$Close the connection when blocking for unknown recipients$]"/>
      <setting name="ScreenFailedAuth" kind="flag" label="[$Block clients whose log-on fails$]"/>
      <setting name="BadAuthThreshold" kind="number" unit="[$attempts$]" min="0" label="[$Block after failed log-ons$]" help="[$0: never.$]"/>
    </section>

    <section name="IpShield" label="[$IP shield$]">
      <setting name="Enable" kind="flag" label="[$Use the IP shield$]"/>
      <setting name="ExcludeLocal" kind="flag" label="[$Skip mail to local recipients$]"/>
      <setting name="ExcludeTrusted" kind="flag" label="[$Skip mail that matches the white list$]"/>
      <setting name="ExcludeAuth" kind="flag" label="[$Skip clients that logged on (SMTP AUTH)$]"/>
    </section>

    <!-- ==== Server ==== -->
    <section name="Domain" label="[$SMTP server$]">
      <setting name="HeloDomainName" kind="address" label="[$Name of this server (HELO)$]"/>
      <setting name="SmtpIn" kind="text" list="1" label="[$SMTP ports$]" help="[$Port numbers; empty or 0: none.$]"/>
      <setting name="SmtpInSSL" kind="text" list="1" label="[$SMTP ports with TLS from the start$]"/>
      <setting name="SmtpInAuth" kind="text" list="1" label="[$Submission ports (log-on required)$]"/>
      <setting name="SmtpIPs" kind="address" list="1" label="[$Listen on the addresses$]" help="[$Empty: every address.$]"/>
      <setting name="ReceiveThreadPool" kind="number" unit="[$threads$]" min="1" max="500" label="[$Receiving threads$]"
               help="[$Receiving and sending threads together at most 500.$]"/>
      <setting name="SendThreadPool" kind="number" unit="[$threads$]" min="1" max="500" label="[$Sending threads$]"/>
      <setting name="PopThreadPool" kind="number" unit="[$threads$]" min="1" label="[$POP3 threads$]"/>
      <setting name="DefaultDomainID" kind="domain" label="[$Default domain$]"
               help="[$An address or log-on name without a domain is taken as one of this domain.$]"/>
      <setting name="AutoCreate" kind="flag" label="[$Create domains automatically$]"/>
      <setting name="HTTPThreadPool" kind="number" unit="[$threads$]" min="1" label="[$Web server threads$]"/>
    </section>

    <section name="Special" label="[$SMTP options$]">
      <setting name="ESMTPAllowed" kind="flag" label="[$Answer EHLO (extended SMTP)$]"/>
      <setting name="AllowVRFY" kind="flag" label="[$Answer VRFY$]"/>
      <setting name="AllowPlainTextPasswords" kind="flag" label="[$Allow plain passwords without TLS$]"/>
      <setting name="UseCramMD5" kind="flag" label="[$Offer CRAM-MD5 log-on$]"/>
      <setting name="HideSizeParms" kind="flag" label="[$Do not announce the size limit$]"/>
      <setting name="SMTPComplianceCheck" kind="flag" label="[$Refuse messages without proper Date and From headers$]"
               help="[$Clients that logged on are not checked.$]"/>
      <setting name="MaxRCPTCount" kind="number" unit="[$recipients$]" min="0" label="[$Recipients per message$]"/>
      <setting name="MaxSMTPMessageSize" kind="number" unit="[$thousand bytes$]" min="0" label="[$Largest message$]" help="[$0: no limit.$]"/>
      <setting name="EmergencyCutoff" kind="number" unit="[$thousand bytes$]" min="0" label="[$Close the connection beyond$]" help="[$0: never.$]"/>
      <setting name="MaxHopCount" kind="number" unit="[$hops$]" min="0" label="[$A message looping through more servers fails$]" help="[$0: no limit.$]"/>
      <setting name="BodyTestMaxBytes" kind="number" unit="[$MB$]" min="0" label="[$Text read from a message at most$]"/>
      <setting name="BodyTestFileSize" kind="number" unit="[$MB$]" min="0" label="[$Largest attachment to read text from$]"/>
      <setting name="BodyTestMaxDepth" kind="number" unit="[$levels$]" min="0" label="[$Deepest nesting of archives to read$]"/>
      <setting name="BodyTestMaxFiles" kind="number" unit="[$files$]" min="0" label="[$Files read from one message at most$]"/>
    </section>

    <section name="RemoteDelivery" label="[$Remote delivery$]">
      <setting name="UseSmartHost" kind="flag" label="[$Send all outbound mail through one server (smart host)$]"/>
      <setting name="SmartHostServer" kind="address" label="[$Smart host$]"/>
      <setting name="SmartHostPort" kind="number" min="1" max="65535" label="[$Smart host port$]"/>
      <setting name="RequireAuth" kind="flag" label="[$Log on to the smart host$]"/>
      <setting name="AuthLogon" kind="text" label="[$User name$]"/>
      <setting name="AuthPassword" kind="password" label="[$Password$]"/>
      <setting name="FirstHourPeriod" kind="number" unit="[$minutes$]" min="1" label="[$Retry in the first hour every$]"/>
      <setting name="RetryPeriod" kind="number" unit="[$minutes$]" min="1" label="[$Retry after that every$]"/>
      <setting name="FailDays" kind="number" unit="[$days$]" min="1" label="[$Give up after$]"/>
    </section>

    <section name="Archiving" label="[$Message retention$]">
      <setting name="MsgRetentionAction" kind="choice" label="[$Old messages$]">
        <option value="0">[$Keep them$]</option>
        <option value="1">[$Delete them after the days below$]</option>
      </setting>
      <setting name="DeleteDays" kind="number" unit="[$days$]" min="0" label="[$Delete messages after$]"/>
      <setting name="DeleteMsgAfterDelivery" kind="flag" label="[$Delete a message's text after delivery$]"/>
      <setting name="DeleteMsgAfterDelete" kind="flag" label="[$Delete a message's text when it is deleted$]"/>
      <setting name="DeleteMsgAfterReject" kind="flag" label="[$Delete a message's text when it is rejected$]"/>
      <setting name="DeleteMsgAfterFailed" kind="flag" label="[$Delete a message's text when its delivery failed$]"/>
      <setting name="DeleteIncompleteMsg" kind="flag" label="[$Delete a message that was not received in full$]"/>
      <setting name="MsgTScriptRetention" kind="choice" label="[$Transcripts of SMTP sessions$]">
        <option value="0">[$Keep them$]</option>
        <option value="1">[$Delete them after the days below$]</option>
        <option value="2">[$Do not store them$]</option>
      </setting>
      <setting name="DeleteMsgTScriptDays" kind="number" unit="[$days$]" min="0" label="[$Delete transcripts after$]"/>
      <setting name="DeleteBandwidth" kind="flag" label="[$Delete old traffic records$]"/>
      <setting name="DeleteBandwidthDays" kind="number" unit="[$days$]" min="0" label="[$Delete traffic records after$]"/>
      <setting name="AutoDelete" kind="flag" label="[$Delete old archives$]" help="[$Nothing reads this setting at present.$]"/>
      <setting name="AutoDeleteThreshold" kind="number" unit="[$days$]" min="0" label="[$Delete archives after$]"
               help="[$Nothing reads this setting at present.$]"/>
    </section>

    <section name="SSLTLS" label="[$TLS$]">
      <setting name="EnableSSL" kind="flag" label="[$Offer STARTTLS to clients$]" help="[$Needs a server certificate.$]"/>
      <setting name="SendWithSTARTTLS" kind="flag" label="[$Use STARTTLS when sending$]"/>
      <setting name="CertificateID" kind="text" label="[$Server certificate$]"/>
    </section>

    <section name="Backup" label="[$Backup schedule$]">
      <setting name="AutoBackup" kind="choice" label="[$Scheduled job$]">
        <option value="0">[$None$]</option>
        <option value="1">[$Export the database$]</option>
        <option value="2">[$Back up the database$]</option>
      </setting>
      <setting name="AutoExportDays" kind="number" unit="[$days$]" min="1" label="[$Export every$]"/>
      <setting name="AutoExportTime" kind="text" label="[$Export at (HH:MM)$]"/>
      <setting name="AutoBackupDays" kind="number" unit="[$days$]" min="1" label="[$Back up every$]"/>
      <setting name="AutoBackupTime" kind="text" label="[$Back up at (HH:MM)$]"/>
      <setting name="AutoDelete" kind="flag" label="[$Delete old backup files$]"/>
      <setting name="AutoDeleteThreshold" kind="number" unit="[$files$]" min="0" label="[$Backup files to keep$]"/>
    </section>

    <section name="Disk" label="[$Disk space$]">
      <setting name="CheckForLowDisk" kind="flag" label="[$Watch the free disk space$]"/>
      <setting name="SendLowDiskWarning" kind="flag" label="[$Warn the administrators by mail$]"/>
      <setting name="LowDiskThreshold" kind="number" unit="[$KB$]" min="0" label="[$Warn below$]"/>
      <setting name="LowDiskAutoShutdown" kind="flag" label="[$Stop receiving mail when the disk is nearly full$]"/>
      <setting name="AutoShutdownThreshold" kind="number" unit="[$KB$]" min="0" label="[$Stop receiving below$]"/>
    </section>

    <section name="Directories" label="[$Working folders$]">
      <setting name="LogFiles" kind="text" label="[$Log files$]"/>
      <setting name="Inbound" kind="text" label="[$Incoming messages$]"/>
      <setting name="Attachments" kind="text" label="[$Stored attachments$]"/>
      <setting name="Templates" kind="text" label="[$Page and mail templates$]"/>
      <setting name="Temp" kind="text" label="[$Temporary files$]"/>
      <setting name="Backup" kind="text" label="[$Backups$]"/>
      <setting name="Archive" kind="text" label="[$Archives$]"/>
      <setting name="BayesHam" kind="text" label="[$Good mail to learn from$]"/>
      <setting name="BayesSpam" kind="text" label="[$Spam to learn from$]"/>
    </section>

    <section name="HTTP" label="[$Web server$]">
      <setting name="HttpIn" kind="text" list="1" label="[$Web ports$]" help="[$Port numbers; empty or 0: none.$]"/>
      <setting name="HttpsIn" kind="text" list="1" label="[$Web ports with TLS$]"/>
      <setting name="HttpIPs" kind="address" list="1" label="[$Listen on the addresses$]" help="[$Empty: every address.$]"/>
      <setting name="HTTPThreadPool" kind="number" unit="[$threads$]" min="1" label="[$Web server threads$]"/>
      <setting name="EnableSessionTimeout" kind="flag" label="[$End idle sessions$]"/>
      <setting name="SessionTimeout" kind="number" unit="[$minutes$]" min="0" label="[$End a session after$]" help="[$0: never.$]"/>
      <setting name="HostName" kind="text" label="[$Address of this site in mails$]"
               help="[$Empty: the name of the default domain.$]"/>
    </section>

    <section name="Logs" label="[$Logs$]">
      <setting name="LogLevel" kind="number" min="0" label="[$Log level$]"/>
      <setting name="SeparateLog" kind="flag" label="[$A file of its own for each log$]"/>
      <setting name="LogByDay" kind="flag" label="[$A new file every day$]"/>
      <setting name="DailyLogs" kind="flag" label="[$One file per weekday$]"/>
      <setting name="LogFileName" kind="text" label="[$Log file name$]"/>
      <setting name="LimitFileSize" kind="flag" label="[$Limit the file size$]"/>
      <setting name="MaxSize" kind="number" unit="[$bytes$]" min="0" label="[$Largest file$]"/>
      <setting name="LimitRollOverFiles" kind="flag" label="[$Limit the number of old files$]"/>
      <setting name="AutoBackupCount" kind="number" unit="[$files$]" min="0" label="[$Old files kept$]"/>
      <setting name="ArchiveLogs" kind="flag" label="[$Archive old logs$]"/>
      <setting name="ArchiveAge" kind="number" unit="[$days$]" min="0" label="[$Archive logs after$]"/>
      <setting name="DeleteZips" kind="flag" label="[$Delete archives$]"/>
      <setting name="DeleteZipsAfterDays" kind="number" unit="[$days$]" min="0" label="[$Delete archives after$]"/>
      <setting name="OverwriteLogs" kind="flag" label="[$Overwrite old logs$]"/>
      <setting name="LogChildInfo" kind="flag" label="[$Log details of child processes$]" help="[$Nothing reads this setting at present.$]"/>
    </section>

    <section name="Timeouts" label="[$Time-outs$]">
      <setting name="Connect" kind="number" unit="[$seconds$]" min="0" label="[$Give up connecting after$]"/>
      <setting name="Protocol" kind="number" unit="[$seconds$]" min="0" label="[$Close an idle connection after$]"/>
      <setting name="UserCache" kind="number" unit="[$minutes$]" min="0" label="[$Ask again about an unknown address after$]"/>
      <setting name="UserCacheReVerify" kind="number" unit="[$hours$]" min="0" label="[$Check a known address again after$]"/>
      <setting name="UserCacheDelete" kind="number" unit="[$hours$]" min="0" label="[$Forget unknown addresses after$]"/>
      <setting name="ExternalMailRcpts" kind="number" unit="[$hours$]" min="0" label="[$Forget the recipients of fetched mail after$]"/>
    </section>

    <section name="Setup" label="[$System$]">
      <setting name="Language" kind="language" label="[$System language$]"/>
      <setting name="Country" kind="text" label="[$Country$]"/>
    </section>

    <section name="Service" label="[$Service$]">
      <setting name="Name" kind="text" label="[$Service name$]"/>
      <setting name="RunAsService" kind="flag" label="[$Run as a service$]" help="[$Nothing reads this setting at present.$]"/>
    </section>

    <section name="Database" label="[$Database$]">
      <setting name="Version" kind="number" label="[$Schema version$]"/>
    </section>

    <section name="Updates" label="[$Software updates$]">
      <setting name="CheckForUpdates" kind="flag" label="[$Look for new versions$]"/>
      <setting name="NewestKnownVersion" kind="text" label="[$Newest version known$]"/>
      <setting name="NewestKnownVersionVT" kind="text" label="[$Newest add-on version known$]"/>
      <setting name="AlertedVersion" kind="text" label="[$Version last announced$]"/>
      <setting name="AlertedVersionVT" kind="text" label="[$Add-on version last announced$]"/>
      <setting name="ReadMeURL" kind="text" label="[$Release notes of the newest version$]"/>
      <setting name="ReadMeURLVT" kind="text" label="[$Release notes of the newest add-on$]"/>
    </section>

    <section name="ScheduledReports" label="[$Scheduled reports$]">
      <setting name="Schedule" kind="choice" label="[$Send the overview$]">
        <option value="0">[$Every night$]</option>
        <option value="1">[$Every Sunday$]</option>
      </setting>
      <setting name="OverviewGlobalAdmins" kind="flag" label="[$Send the overview report to the global administrators$]"/>
      <setting name="OverviewDomainAdmins" kind="flag" label="[$Send the overview report to the domain administrators$]"/>
    </section>

    <section name="Advanced" label="[$Account the service runs as$]">
      <setting name="NTLogonName" kind="text" label="[$Account name$]"/>
      <setting name="NTPassword" kind="password" label="[$Password$]"/>
      <setting name="NTDomain" kind="text" label="[$Account domain$]"/>
    </section>

    <!-- ==== Users ==== -->
    <section name="UserRights" label="[$User rights$]">
      <setting name="AllowPasswordModification" kind="flag" own="[$You may change your password$]" label="[$Users may change their password$]"/>
      <setting name="AllowManageQuarantine" kind="flag" own="[$You may manage your quarantine$]" label="[$Users may manage their quarantine$]"/>
      <setting name="AllowQuarantineConfig" kind="flag" own="[$You may set your quarantine options$]" label="[$Users may set their quarantine options$]"/>
      <setting name="AllowViewMsgLog" kind="flag" own="[$You may see your message log$]" label="[$Users may see their message log$]"/>
      <setting name="AllowDisableSpamFilter" kind="flag" own="[$You may switch your spam filter off$]" label="[$Users may switch the spam filter off$]"/>
      <setting name="AllowLostPasswordLink" kind="flag" own="[$You may ask for your password on the sign-in page$]" label="[$Offer the forgotten-password link$]"/>
    </section>

    <section name="UserOptions" label="[$User options$]">
      <setting name="Language" kind="language" own="[$Language of the mails to you$]" label="[$Language$]"
               help="[$The language of the mails the system sends to the user, such as the quarantine report.$]"/>
      <setting name="AutoExemptOutbound" kind="flag" own="[$White-list the recipients you write to$]" label="[$White-list the recipients users write to$]"/>
      <setting name="ItemsPerPage" kind="number" own="[$Rows per page$]" unit="[$rows$]" min="1" label="[$Rows per page$]"/>
      <setting name="SendWelcomeMsg" kind="flag" label="[$Send new users a welcome mail$]"/>
      <setting name="DisableSpamFilter" kind="flag" own="[$Spam filter switched off$]" label="[$Spam filter off$]"/>
    </section>

    <section name="Quarantine" label="[$Quarantine$]">
      <setting name="OverideOptions" kind="flag" own="[$Use your own quarantine options$]"
               label="[$Use the user's own quarantine options$]"
               help="[$Off: the domain's quarantine options apply. Counts only while the domain lets users set their quarantine options.$]"/>
      <setting name="HoldMsgs" kind="flag" own="[$Keep spam in your quarantine$]"
               label="[$Keep spam in the user's quarantine$]"
               help="[$Off: spam is delivered with the tag or header below.$]"/>
      <setting name="ReportInterval" kind="choice" label="[$Quarantine report$]">
        <option value="0">[$Never$]</option>
        <option value="1">[$Every day$]</option>
        <option value="2">[$Every week (Sunday)$]</option>
        <option value="3">[$Every few hours, as set below$]</option>
      </setting>
      <setting name="ReportHours" kind="number" unit="[$hours$]" min="1" label="[$Report every$]"/>
      <setting name="TagSubject" kind="flag" label="[$Tag the subject$]"/>
      <setting name="SubjectTag" kind="text" tag="1" label="[$Subject tag$]"
               help="[$The tag goes before the subject in square brackets: type it without them.$]"/>
      <setting name="AddHeader" kind="flag" label="[$Add a header$]"/>
      <setting name="Header" kind="text" label="[$Header to add$]"/>
      <setting name="LastReportSent" kind="text" label="[$Last quarantine report sent$]"
               help="[$Written when a report is sent; the next one counts from its hour. Empty: none sent yet.$]"/>
    </section>
  </xsl:variable>
</xsl:stylesheet>
