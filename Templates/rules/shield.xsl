<?xml version="1.0" encoding="UTF-8"?>
<!-- The IP shield's pairs as a table: edit link and delete button per row. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:str="http://exslt.org/strings" extension-element-prefixes="str">
  <xsl:template name="qm-shield-rows">
    <xsl:choose>
      <xsl:when test="/root/IPShieldDomains/Item">
        <table class="qm-table" id="qm-ipshield-pairs">
          <caption class="qm-visually-hidden">[$Shielded domains$]</caption>
          <thead>
            <tr>
              <th scope="col">[$Domain$]</th>
              <th scope="col">[$Address or pattern$]</th>
              <th scope="col">[$Comment$]</th>
              <th scope="col">[$Actions$]</th>
            </tr>
          </thead>
          <tbody>
            <xsl:for-each select="/root/IPShieldDomains/Item">
              <tr data-ipid="{@id}">
                <td><a class="qm-ipshield-open" href="Quillmere.dll?view=ip_shield_editor&amp;ipid={@id}&amp;domainname={str:encode-uri(Domain, true())}&amp;ip={str:encode-uri(IP, true())}&amp;comments={str:encode-uri(Comment, true())}"><xsl:value-of select="Domain"/></a></td>
                <td class="qm-ipshield-ip"><xsl:value-of select="IP"/></td>
                <td class="qm-ipshield-comment"><xsl:value-of select="Comment"/></td>
                <td><button type="button" class="qm-button" data-qm-ipshield-delete="{@id}" aria-label="[$Delete$] {Domain} {IP}">[$Delete$]</button></td>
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
</xsl:stylesheet>
