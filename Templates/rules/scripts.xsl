<?xml version="1.0" encoding="UTF-8"?>
<!-- The rules list's table: every script by stage and ordinal, its name
     and kind apart, with its switch, its delete and buttons that move it
     up or down within its stage (rule_pages.js sends the new order). -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:template name="qm-script-rows">
    <xsl:choose>
      <xsl:when test="/root/Scripts/Script">
        <table class="qm-table" id="qm-rules-table">
          <caption class="qm-visually-hidden">[$Rules$]</caption>
          <thead>
            <tr>
              <th scope="col">[$Stage$]</th>
              <th scope="col">[$Name$]</th>
              <th scope="col">[$Kind$]</th>
              <th scope="col">[$Scope$]</th>
              <th scope="col">[$Enabled$]</th>
              <th scope="col">[$Actions$]</th>
            </tr>
          </thead>
          <tbody>
            <xsl:for-each select="/root/Scripts/Script">
              <xsl:variable name="name"><xsl:call-template name="qm-rule-name"/></xsl:variable>
              <tr id="qm-rule-{@id}" data-script="{@id}" data-event="{@event}">
                <td class="qm-rules-stage"><xsl:call-template name="qm-stage-name"/></td>
                <td>
                  <xsl:choose>
                    <xsl:when test="@editor = '0' and @reason = '39'"><a class="qm-rules-open" href="Quillmere.dll?view=sieve_editor&amp;script_id={@id}"><xsl:value-of select="Name"/></a></xsl:when>
                    <xsl:otherwise><span class="qm-rules-name"><xsl:value-of select="$name"/></span></xsl:otherwise>
                  </xsl:choose>
                </td>
                <td class="qm-rules-kind">
                  <xsl:choose>
                    <xsl:when test="@editor != '0'">[$Built-in rule$]</xsl:when>
                    <xsl:when test="@reason = '38'">[$Content filter$]</xsl:when>
                    <xsl:when test="@reason = '41'">[$Disclaimer$]</xsl:when>
                    <xsl:otherwise>[$Sieve script$]</xsl:otherwise>
                  </xsl:choose>
                </td>
                <td>
                  <xsl:choose>
                    <xsl:when test="@scope = '1'">[$Global$]</xsl:when>
                    <xsl:when test="@scope = '2'">[$Domain$] <xsl:value-of select="@domainid"/></xsl:when>
                    <xsl:otherwise>[$User$] <xsl:value-of select="@domainid"/></xsl:otherwise>
                  </xsl:choose>
                </td>
                <td class="qm-rules-enabled">
                  <xsl:choose>
                    <xsl:when test="@enabled = '1'">[$Yes$]</xsl:when>
                    <xsl:otherwise>[$No$]</xsl:otherwise>
                  </xsl:choose>
                </td>
                <td class="qm-rules-actions">
                  <button type="button" class="qm-button" data-qm-rules-move="-1" aria-label="[$Move up$] {$name}">[$Up$]</button>
                  <xsl:text> </xsl:text>
                  <button type="button" class="qm-button" data-qm-rules-move="1" aria-label="[$Move down$] {$name}">[$Down$]</button>
                  <xsl:text> </xsl:text>
                  <xsl:choose>
                    <xsl:when test="@enabled = '1'">
                      <button type="button" class="qm-button" data-qm-rules-enable="0" aria-label="[$Switch off$] {$name}">[$Switch off$]</button>
                    </xsl:when>
                    <xsl:otherwise>
                      <button type="button" class="qm-button" data-qm-rules-enable="1" aria-label="[$Switch on$] {$name}">[$Switch on$]</button>
                    </xsl:otherwise>
                  </xsl:choose>
                  <xsl:text> </xsl:text>
                  <button type="button" class="qm-button" data-qm-rules-delete="1" aria-label="[$Delete$] {$name}">[$Delete$]</button>
                </td>
              </tr>
            </xsl:for-each>
          </tbody>
        </table>
      </xsl:when>
      <xsl:otherwise>
        <p class="qm-empty">[$Nothing to show.$]</p>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- A rule's name as the page shows it: a built-in rule's by its kind
       (the stored name stays as the rules were made), any other its own
       (context: a Script). -->
  <xsl:template name="qm-rule-name">
    <xsl:choose>
      <xsl:when test="@editor = '1'">[$PTR DNS look-up$]</xsl:when>
      <xsl:when test="@editor = '2'">[$Dynamic screening$]</xsl:when>
      <xsl:when test="@editor = '3'">[$HELO DNS look-up$]</xsl:when>
      <xsl:when test="@editor = '4'">[$MAIL DNS look-up$]</xsl:when>
      <xsl:when test="@editor = '5'">[$IP shield$]</xsl:when>
      <xsl:when test="@editor = '6'">[$Secure and authenticated port rules$]</xsl:when>
      <xsl:when test="@editor = '7'">[$Tarpitting$]</xsl:when>
      <xsl:when test="@editor = '8'">[$Bandwidth throttling$]</xsl:when>
      <xsl:when test="@editor = '9'">[$SPF$]</xsl:when>
      <xsl:when test="@editor = '10'">[$DNS block lists (client IP)$]</xsl:when>
      <xsl:when test="@editor = '11'">[$Call-back verification$]</xsl:when>
      <xsl:when test="@editor = '13'">[$Invalid sender$]</xsl:when>
      <xsl:when test="@editor = '14'">[$Relaying denied$]</xsl:when>
      <xsl:when test="@editor = '15'">[$Invalid recipient$]</xsl:when>
      <xsl:when test="@editor = '16'">[$Outbreak protection (spam)$]</xsl:when>
      <xsl:when test="@editor = '17'">[$DomainKeys and DKIM$]</xsl:when>
      <xsl:when test="@editor = '18'">[$Sender ID$]</xsl:when>
      <xsl:when test="@editor = '19'">[$Anti-Virus$]</xsl:when>
      <xsl:when test="@editor = '20'">[$URI block lists (URIBL)$]</xsl:when>
      <xsl:when test="@editor = '21'">[$Message signing$]</xsl:when>
      <xsl:when test="@editor = '22'">[$Greylisting$]</xsl:when>
      <xsl:when test="@editor = '23'">[$SpamAssassin$]</xsl:when>
      <xsl:when test="@editor = '24'">[$Message score$]</xsl:when>
      <xsl:when test="@editor = '25'">[$Outbreak protection (viruses)$]</xsl:when>
      <xsl:when test="@editor = '26'">[$Message certification$]</xsl:when>
      <xsl:when test="@editor = '27'">[$SMTP authentication mismatch$]</xsl:when>
      <xsl:when test="@editor = '28'">[$SMTP authentication required$]</xsl:when>
      <xsl:when test="@editor = '29'">[$Block list$]</xsl:when>
      <xsl:when test="@editor = '30'">[$Validate local sender$]</xsl:when>
      <xsl:when test="@editor = '31'">[$DNS block lists (received headers)$]</xsl:when>
      <xsl:when test="@editor = '32'">[$Bayesian auto learning$]</xsl:when>
      <xsl:when test="@editor = '33'">[$Attachment filtering$]</xsl:when>
      <xsl:when test="@editor = '34'">[$Block list$]</xsl:when>
      <xsl:otherwise><xsl:value-of select="Name"/></xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- A script's SMTP stage by name, as the Sieve editor's legend names
       them (context: a Script). -->
  <xsl:template name="qm-stage-name">
    <xsl:choose>
      <xsl:when test="@event = '1'">[$Connection$]</xsl:when>
      <xsl:when test="@event = '2'">[$HELO$]</xsl:when>
      <xsl:when test="@event = '3'">[$Authentication$]</xsl:when>
      <xsl:when test="@event = '4'">[$MAIL FROM$]</xsl:when>
      <xsl:when test="@event = '5'">[$RCPT TO$]</xsl:when>
      <xsl:when test="@event = '6'">[$DATA$]</xsl:when>
      <xsl:otherwise><xsl:value-of select="@event"/></xsl:otherwise>
    </xsl:choose>
  </xsl:template>
</xsl:stylesheet>
